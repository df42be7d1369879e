// Following a program event for as long as a component shows it.
import { useEffect } from 'preact/hooks';
import { subscribe_event } from './bridge.js';

// Subscribes `handler` to `event` after the render, again whenever `deps` change. The previous
// subscription is ended before the next one starts, and no event reaches a handler whose
// subscription was let go, even before the shell confirmed it.
export function use_event(event, handler, deps) {
  useEffect(() => {
    let unsubscribe = null;
    let ended = false;
    subscribe_event(event, (payload) => {
      if (!ended) handler(payload);
    }).then(
      (stop) => {
        if (ended) stop();
        else unsubscribe = stop;
      },
      () => {},
    );
    return () => {
      ended = true;
      if (unsubscribe) unsubscribe();
    };
  }, deps);
}
