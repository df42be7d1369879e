// The activity tab: rates, running transfers and the activity log. It only reads the snapshot.
import { ArrowIcon } from './icons.jsx';
import { format_rate, format_size, pause_label, translate } from './texts.js';

// Percent done, 0 for an empty transfer, never above 100.
function share_of(transfer) {
  if (!transfer.total) return 0;
  return Math.min(100, (transfer.done / transfer.total) * 100);
}

function direction_title(upload) {
  return translate(upload ? 'Envoi' : 'Réception');
}

function TransferItem({ transfer }) {
  const share = share_of(transfer);
  const percent = Math.round(share);
  const direction = transfer.upload ? 'up' : 'down';
  return (
    <li>
      <div class="transfer-head">
        <span class={`dir ${direction}`} title={direction_title(transfer.upload)}>
          <ArrowIcon up={transfer.upload} />
        </span>
        <span class="name">{transfer.name}</span>
        <span class="small muted">
          {`${format_size(transfer.done)} / ${format_size(transfer.total)} · ${percent} %`}
        </span>
      </div>
      <div class="bar" role="progressbar" aria-label={transfer.name} aria-valuemin="0"
        aria-valuemax="100" aria-valuenow={percent}>
        <div style={{ width: `${share}%` }} />
      </div>
    </li>
  );
}

export function ActivityTab({ snap }) {
  const transfers = snap.transfers ?? [];
  const logs = snap.logs ?? [];
  return (
    <div class="panel activity">
      <div class="rates">
        <h2>{translate('Transferts en cours')}</h2>
        <span class="grow" />
        <span class="rate up" title={direction_title(true)}>
          <ArrowIcon up /> {format_rate(snap.up_rate ?? 0)}
        </span>
        <span class="rate down" title={direction_title(false)}>
          <ArrowIcon up={false} /> {format_rate(snap.down_rate ?? 0)}
        </span>
      </div>
      {transfers.length === 0 ? (
        <p class="muted">
          {snap.paused ? pause_label(snap.paused) : translate('Aucun transfert en cours.')}
        </p>
      ) : (
        <ul class="transfers">
          {transfers.map((transfer, index) => (
            <TransferItem key={transfer.id ?? index} transfer={transfer} />
          ))}
        </ul>
      )}
      <h2>{translate('Journal')}</h2>
      <div class="logs">
        {logs.length === 0 ? (
          <div class="muted">{translate("Aucune activité pour l'instant.")}</div>
        ) : (
          logs.map((line, index) => <div key={index}>{line}</div>)
        )}
      </div>
    </div>
  );
}
