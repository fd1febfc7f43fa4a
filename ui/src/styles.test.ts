// The style sheet's cascade: rules that must win over others whatever their order in the file.
import { beforeAll, describe, expect, it } from 'vitest';
import css from './styles.css?raw';
import chatCss from './views/chat/chat.css?raw';

interface HappyWindow {
  happyDOM: { settings: { device: { prefersReducedMotion: string } } };
}

beforeAll(() => {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
});

function styled(className: string, tag = 'div'): CSSStyleDeclaration {
  const el = document.createElement(tag);
  el.className = className;
  document.body.appendChild(el);
  return getComputedStyle(el);
}


describe('style sheet', () => {
  it.each<[string, string, string, string]>([
    ['confirm button is a danger button', 'btn-primary btn-danger', 'background-color', '#c0392b'],
    ['primary button', 'btn-primary', 'background-color', '#2f6cc0'],
    ['primary button text is bold', 'btn-primary', 'font-weight', 'bold'],
    ['current run row, selected or not', 'run-row current selected mode-local', 'background-color', '#e1ecff'],
    ['current run row without selection', 'run-row current mode-tee', 'background-color', '#e1ecff'],
    ['selected Local row tint', 'run-row selected mode-local', 'background-color', '#ecf6ee'],
    ['selected Private Cloud row left border', 'run-row selected mode-tee', 'border-left-color', '#2e62ab'],
    ['selected row without a known mode', 'run-row selected', 'background-color', '#f0f6ff'],
    ['paused progress fill', 'progress-fill progress-fill-paused mode-tee', 'background-color', '#b8b8b8'],
    ['active mode tab', 'mode-btn mode-btn-tee active', 'background-color', '#1a1a1a'],
    ['default dialog width', 'modal', 'max-width', '480px'],
    ['privacy dialog width', 'modal privacy-modal', 'max-width', '600px'],
    ['export success width', 'modal success-modal', 'max-width', '360px'],
    ['Run details bounds', 'modal run-details-modal', 'min-width', '720px'],
    ['modal backdrop stacking', 'modal-backdrop', 'z-index', '100'],
    ['drop overlay stacking', 'drop-overlay', 'z-index', '200'],
    ['drop overlay lets the pointer through', 'drop-overlay', 'pointer-events', 'none'],
    ['chat pill stacking', 'chatbot-helper-pill', 'z-index', '90'],
    ['top bar height', 'top-bar', 'height', '56px'],
    ['splitter width', 'splitter', 'width', '4px'],
  ])('%s', (_name, className, property, want) => {
    expect(styled(className, className.includes('btn') ? 'button' : 'div').getPropertyValue(property)).toBe(want);
  });

  it('stops the progress stripes, and only them, when reduced motion is asked for', () => {
    expect(styled('progress-fill is-running').animation).toBe('progress-barber-pole 2s linear infinite');
    (window as unknown as HappyWindow).happyDOM.settings.device.prefersReducedMotion = 'reduce';
    expect(matchMedia('(prefers-reduced-motion: reduce)').matches).toBe(true);
    expect(styled('progress-fill is-running').animation).toBe('none');
    expect(styled('transient-highlight').animation).toBe('transient-highlight-fade 2.8s ease-out forwards');
    expect(styled('drop-overlay').animation).toBe('drop-overlay-fade 90ms ease-out');
  });
});

// ---------------------------------------------------------------------------------------------
// Type scale and contrast, read from the rules themselves.

interface Rule {
  selector: string;
  decls: Map<string, string>;
}

function rules(sheet: string): Rule[] {
  const out: Rule[] = [];
  const text = sheet.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const m of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const decls = new Map<string, string>();
    for (const d of m[2]!.split(';')) {
      const i = d.indexOf(':');
      if (i > 0) decls.set(d.slice(0, i).trim(), d.slice(i + 1).trim());
    }
    out.push({ selector: m[1]!.trim(), decls });
  }
  return out;
}

const allRules = [...rules(css), ...rules(chatCss)];

function rgb(hex: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return null;
  const h = m[1]!.length === 3 ? [...m[1]!].map((c) => c + c).join('') : m[1]!;
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255) as [number, number, number];
}

/** The WCAG 2.1 contrast ratio of two colours. */
function contrast(a: string, b: string): number {
  const lum = (hex: string) => {
    const [r, g, bl] = rgb(hex)!.map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)) as [number, number, number];
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

const scale = new Map(
  rules(css)
    .filter((r) => r.selector === ':root')
    .flatMap((r) => [...r.decls].filter(([k]) => k.startsWith('--fs-'))),
);

function pixels(size: string | undefined): number | null {
  if (!size) return null;
  const v = /^var\((--fs-[\w-]+)\)$/.exec(size);
  const px = /^(\d+(?:\.\d+)?)px$/.exec(v ? (scale.get(v[1]!) ?? '') : size);
  return px ? Number(px[1]) : null;
}

// Surfaces text is drawn on when its rule sets no background of its own: the light panes and
// page, and the dark chat panel.
const LIGHT = ['#ffffff', '#fafafa', '#f5f5f5'];
const DARK = ['#0a1118', '#111b25', '#16212c'];

describe('chat panel placement', () => {
  it('keeps a narrow document pane in view by sitting over the left panes', () => {
    const host = document.createElement('div');
    host.className = 'app chat-over-panes';
    host.style.setProperty('--left-panes', '648px');
    document.body.appendChild(host);
    const panel = document.createElement('div');
    panel.className = 'chatbot-helper-panel';
    host.appendChild(panel);
    const st = getComputedStyle(panel);
    expect([st.left, st.right, st.position]).toEqual(['12px', 'auto', 'fixed']);
  });
});

describe('type scale', () => {
  it('sizes in whole pixels, all from the scale or relative to their text', () => {
    expect([...scale.values()].filter((v) => !/^\d+px$/.test(v))).toEqual([]);
    const offScale = allRules
      .map((r) => [r.selector, r.decls.get('font-size')] as const)
      .filter(([, size]) => size !== undefined && !/^var\(--fs-[\w-]+\)$/.test(size) && !/^\d*\.?\d+em$/.test(size));
    expect(offScale).toEqual([]);
    const unknown = allRules.map((r) => r.decls.get('font-size')).filter((s) => s?.startsWith('var(') && pixels(s) === null);
    expect(unknown).toEqual([]);
  });
});

describe('text contrast', () => {
  it('computes the WCAG ratio', () => {
    expect(contrast('#000', '#fff')).toBeCloseTo(21, 5);
    expect(contrast('#999', '#fff')).toBeCloseTo(2.85, 2);
    expect(contrast('#fff', '#fff')).toBe(1);
  });

  it('meets AA for every text colour on the surfaces it is drawn on', () => {
    const failures: string[] = [];
    for (const r of allRules) {
      const fg = r.decls.get('color');
      // Inactive controls are exempt.
      if (!fg || !rgb(fg) || r.selector.includes(':disabled')) continue;
      const own = r.decls.get('background') ?? r.decls.get('background-color');
      const dark = /(^|[\s,])\.chatbot-/.test(r.selector);
      const grounds = own && rgb(own) ? [own] : dark ? DARK : LIGHT;
      const size = pixels(r.decls.get('font-size'));
      const bold = /^(bold|[6-9]00)$/.test(r.decls.get('font-weight') ?? '');
      const large = size !== null && (size >= 24 || (bold && size >= 18.66));
      for (const bg of grounds) {
        const ratio = contrast(fg, bg);
        if (ratio < (large ? 3 : 4.5)) failures.push(`${r.selector}: ${fg} on ${bg} = ${ratio.toFixed(2)}`);
      }
    }
    expect(failures).toEqual([]);
  });
});

describe('focus rings', () => {
  const focusRules = allRules.filter((r) => r.selector.includes(':focus'));

  it('takes the ring away from no control the keyboard reaches', () => {
    // "outline: none" only where the same control draws its ring on :focus-visible.
    const ringed = new Set(
      focusRules
        .filter((r) => r.selector.includes(':focus-visible') && /^\S+\s+(solid|dotted|dashed|double)\b/.test(r.decls.get('outline') ?? ''))
        .flatMap((r) => r.selector.split(',').map((s) => s.trim().replace(/:focus-visible$/, ''))),
    );
    const bare = focusRules
      .filter((r) => /^(none|0)\b/.test(r.decls.get('outline') ?? '') || r.decls.get('outline-style') === 'none')
      .flatMap((r) => r.selector.split(',').map((s) => s.trim()))
      .filter((s) => !ringed.has(s.replace(/:focus$/, '')));
    expect(bare).toEqual([]);
  });

  it('draws every ring at least 3:1 against the surfaces around it', () => {
    // The page and panes, the tinted rows a ring is drawn inside, the trust bars, the dark chat
    // pill; inside the chat panel its dark surfaces.
    const light = [...LIGHT, '#e1ecff', '#ecf6ee', '#f0f6ff', '#eef3fb', '#e8f0fb', '#eaf5ec', '#0a1118'];
    const failures: string[] = [];
    let rings = 0;
    for (const r of focusRules) {
      const colour = r.decls.get('outline-color') ?? (r.decls.get('outline') ?? '').split(/\s+/).find((t) => rgb(t));
      if (!colour || !rgb(colour)) continue;
      rings++;
      const own = r.decls.get('background') ?? r.decls.get('background-color');
      const grounds = /\.selected/.test(r.selector) ? [] : r.selector.includes('chatbot-') ? DARK : light;
      // A ring drawn inside a filled row (the selected tree row) stands against the fill.
      const fills = allRules.filter((o) => o.selector === r.selector.replace(/:focus-visible$/, '')).map((o) => o.decls.get('background')).filter((b): b is string => !!b && !!rgb(b));
      for (const bg of [...grounds, ...(own && rgb(own) ? [own] : []), ...fills]) {
        const ratio = contrast(colour, bg);
        if (ratio < 3) failures.push(`${r.selector}: ${colour} on ${bg} = ${ratio.toFixed(2)}`);
      }
    }
    expect(rings).toBeGreaterThan(0);
    expect(failures).toEqual([]);
  });
});
