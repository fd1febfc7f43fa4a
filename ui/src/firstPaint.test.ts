import { describe, expect, it } from 'vitest';
import { markFirstPaint } from './firstPaint';

describe('markFirstPaint', () => {
  it('records the rounded clock on the first frame, not before, and only once', () => {
    const el = document.createElement('html');
    const frames: (() => void)[] = [];
    let clock = 412.6;
    markFirstPaint(el, (cb) => frames.push(cb), () => clock);
    expect(el.dataset['firstPaintMs']).toBeUndefined();
    frames.shift()!();
    expect(el.getAttribute('data-first-paint-ms')).toBe('413');

    clock = 900;
    markFirstPaint(el, (cb) => frames.push(cb), () => clock);
    frames.shift()!();
    expect(el.dataset['firstPaintMs']).toBe('413');
  });
});
