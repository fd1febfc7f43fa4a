// Launch timing: the application's benchmark reads how long the page took to its first frame.

/**
 * On the first animation frame after the page is mounted, records the page clock (ms since
 * navigation start, rounded) as `data-first-paint-ms` on the document element.
 */
export function markFirstPaint(
  root: HTMLElement = document.documentElement,
  nextFrame: (cb: () => void) => unknown = (cb) => requestAnimationFrame(() => cb()),
  now: () => number = () => performance.now(),
): void {
  nextFrame(() => {
    if (root.dataset['firstPaintMs'] === undefined) {
      root.dataset['firstPaintMs'] = String(Math.round(now()));
    }
  });
}
