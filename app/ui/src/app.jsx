// The page's root: keeps the last snapshot of the program's state and chooses the screen.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { call_command } from './bridge.js';
import { coalesced } from './coalesced.js';
import { use_event } from './use_event.js';
import { LoginView } from './login_view.jsx';
import { MainView } from './main_view.jsx';

export function App() {
  const [snap, set_snap] = useState(null);

  // Reloads the snapshot; a failure keeps the previous one. One get_state at a time: the
  // "changed" that come while one is under way ask for one more after it, not one each.
  const refresh = useMemo(
    () => coalesced(() => call_command('get_state').then(set_snap, () => {})),
    [],
  );

  useEffect(() => {
    refresh();
  }, []);
  use_event('changed', () => refresh(), []);

  const color = snap?.account?.color;
  useEffect(() => {
    const root = document.documentElement.style;
    if (typeof color === 'string' && color !== '') root.setProperty('--brand', color);
    else root.removeProperty('--brand');
  }, [color]);

  // Blank until the program has answered once.
  if (!snap) return null;
  const View = snap.logged_in ? MainView : LoginView;
  return <View snap={snap} refresh={refresh} />;
}
