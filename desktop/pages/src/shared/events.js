// Named events from the native side, tied to a component's lifetime. `listen` subscribes and
// resolves to an unsubscribe function once the native side confirmed the subscription.
export function subscribe(listen, name, handler) {
  let gone = false;
  let undo = null;
  listen(name, (event) => { if (!gone) handler(event.payload); }).then(
    (unlisten) => {
      // The component went away before the confirmation: undo it now.
      if (gone) unlisten();
      else undo = unlisten;
    },
    () => {},  // no live updates; pages that poll still refresh
  );
  return () => {
    gone = true;
    if (undo) undo();
  };
}
