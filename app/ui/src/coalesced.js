// One run of an asynchronous task at a time, however often it is asked for: a call while a run
// is in flight asks for one more run after it, and every call made meanwhile shares that one
// (one in flight, one pending). Each caller's promise settles once a run that began after its
// call has ended, so what the caller then sees is at least as new as its call.
export function coalesced(task) {
  let running = null; // the run in flight
  let pending = null; // the run asked for after it
  const start = () => {
    running = Promise.resolve()
      .then(task)
      .finally(() => {
        running = null;
      });
    return running;
  };
  return function run() {
    if (!running) return start();
    if (!pending) {
      pending = running
        .catch(() => {})
        .then(() => {
          pending = null;
          return start();
        });
    }
    return pending;
  };
}
