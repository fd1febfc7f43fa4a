// The style sheet's cascade: rules that must win over others whatever their order in the file.
import { beforeAll, describe, expect, it } from 'vitest';
import css from './styles.css?raw';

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
    ['primary button', 'btn-primary', 'background-color', '#3a7bd5'],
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
