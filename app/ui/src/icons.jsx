// The small inline icons the views share, drawn in the current text colour and hidden from
// assistive technology.

export function BrandIcon() {
  return (
    <svg width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width="2" stroke-linejoin="round" aria-hidden="true">
      <path d="M12 3l7 2.5V11c0 4.5-3 7.8-7 9.5-4-1.7-7-5-7-9.5V5.5z" />
      <path d="M9 11.5l2.2 2.2L15.5 9.5" stroke-linecap="round" />
    </svg>
  );
}

export function FolderIcon(props) {
  return (
    <svg class={props.class} width="18" height="18" viewBox="0 0 24 24" fill="currentColor"
      aria-hidden="true">
      <path d="M3 6.5A2.5 2.5 0 0 1 5.5 4h3.6c.6 0 1.2.25 1.6.7L12.2 6H18.5A2.5 2.5 0 0 1 21 8.5v9a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z" />
    </svg>
  );
}

export function FileIcon(props) {
  return (
    <svg class={props.class} width="18" height="18" viewBox="0 0 24 24" fill="none"
      stroke="currentColor" stroke-width="1.6" stroke-linejoin="round" aria-hidden="true">
      <path d="M7 3h7l5 5v11.5A1.5 1.5 0 0 1 17.5 21h-10A1.5 1.5 0 0 1 6 19.5v-15A1.5 1.5 0 0 1 7.5 3z M14 3v5h5" />
    </svg>
  );
}

// Points up; with `up` false it is turned half a turn to point down.
export function ArrowIcon({ up = true }) {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"
      style={up ? undefined : { transform: 'rotate(180deg)' }}>
      <path d="M12 19V5M5 12l7-7 7 7" />
    </svg>
  );
}
