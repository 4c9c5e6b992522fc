// Event listeners that are removed together: on(target, type, fn, options) adds one, off()
// removes all of them.
export function listenerSet() {
  const offs = [];
  return {
    on(target, type, fn, options) {
      target.addEventListener(type, fn, options);
      offs.push(() => target.removeEventListener(type, fn, options));
    },
    off() {
      for (const off of offs) off();
      offs.length = 0;
    },
  };
}
