// Timers of the main screen: coalesced refreshes (an armed timer that ignores further requests
// until it fires, never a debounce that keeps moving) and repeating ticks that run only while
// something needs them.

export class Coalescer {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    readonly delayMs: number,
    private readonly fire: () => void,
    private readonly onArm: (armed: boolean) => void = () => {},
  ) {}

  get armed(): boolean {
    return this.timer !== null;
  }

  /** Arms the timer; a request while it is armed is ignored. Returns whether it armed. */
  request(): boolean {
    if (this.timer !== null) {
      this.onArm(false);
      return false;
    }
    this.onArm(true);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fire();
    }, this.delayMs);
    return true;
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export class Ticker {
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    readonly periodMs: number,
    private readonly tick: () => void,
  ) {}

  get running(): boolean {
    return this.timer !== null;
  }

  /** Starts or stops the ticker; a ticker already in the asked state is left alone. */
  set(on: boolean): void {
    if (on && this.timer === null) this.timer = setInterval(this.tick, this.periodMs);
    if (!on && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
