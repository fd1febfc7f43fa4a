// Number formats of the vault notes. Both round the value scaled by 100 half to even, so that
// a weight of 0.125 reads 12 and 0.135 reads 14, as the double that holds it decides.

function isNum(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/** Rounds |v| x 100 half to even and returns the integer magnitude. */
function roundedHundredths(v: number): number {
  const scaled = Math.abs(v) * 100;
  const k = Math.floor(scaled);
  const f = scaled - k;
  if (f > 0.5) return k + 1;
  if (f < 0.5) return k;
  return k % 2 === 0 ? k : k + 1;
}

/** Two decimals, "0.00" for anything that is not a number; zero never carries a minus sign. */
export function formatFixed2(v: unknown): string {
  if (!isNum(v)) return '0.00';
  const r = roundedHundredths(v);
  if (r === 0) return '0.00';
  const whole = Math.floor(r / 100);
  const frac = String(r % 100).padStart(2, '0');
  return `${v < 0 ? '-' : ''}${whole}.${frac}`;
}

/** The value as a whole percentage, "0" for anything that is not a number. */
export function formatPercent(v: unknown): string {
  if (!isNum(v)) return '0';
  const r = roundedHundredths(v);
  if (r === 0) return '0';
  return `${v < 0 ? '-' : ''}${r}`;
}
