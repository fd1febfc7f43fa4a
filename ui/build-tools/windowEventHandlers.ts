// Test set-up: gives the test window the event-handler properties (onkeydown, onmousemove, ...)
// that a browser's window has and the test DOM's window lacks. The testing library decides how to
// fire an event on a target by whether the target has the matching "on…" property, so without
// these an event fired on `window` cannot be dispatched. Each property works as in a browser: it
// holds one handler, registered as a listener for its event.
const names = new Set<string>();
for (let o: object | null = document.createElement('div'); o; o = Object.getPrototypeOf(o)) {
  for (const n of Object.getOwnPropertyNames(o)) if (n.startsWith('on')) names.add(n);
}

for (const name of names) {
  if (name in window) continue;
  const type = name.slice(2);
  let handler: EventListener | null = null;
  Object.defineProperty(window, name, {
    configurable: true,
    enumerable: true,
    get: () => handler,
    set: (next: unknown) => {
      if (handler) window.removeEventListener(type, handler);
      handler = typeof next === 'function' ? (next as EventListener) : null;
      if (handler) window.addEventListener(type, handler);
    },
  });
}
