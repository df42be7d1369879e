// The page's root: keeps the last snapshot of the program's state and chooses the screen.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { call_command } from './bridge.js';
import { use_event } from './use_event.js';
import { LoginView } from './login_view.jsx';
import { MainView } from './main_view.jsx';

export function App() {
  const [snap, set_snap] = useState(null);

  // Reloads the snapshot; a failure keeps the previous one. Overlapping calls may answer in
  // any order: the answer that arrives last is shown.
  const refresh = useCallback(
    () => call_command('get_state').then(set_snap, () => {}),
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
