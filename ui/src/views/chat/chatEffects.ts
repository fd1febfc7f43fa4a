// Two effects of the chat panel: saving the conversation after every change (throttled while an
// answer streams in), and keeping the newest turn in view.

import { type RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { invoke } from '../../ipc';
import { type Turn } from './chatModel';

const SAVE_THROTTLE_MS = 600;
const STICK_DISTANCE_PX = 60;

export interface SaverInputs {
  turns: Turn[];
  open: boolean;
  turnsRef: RefObject<Turn[]>;
  openRef: RefObject<boolean>;
  activeRef: RefObject<string | null>;
  /** Nothing is saved before the first conversation has been loaded. */
  loaded: RefObject<boolean>;
  /** A save failed after the last one that did not (the failures after it are not told again). */
  onSaveFailed?: (e: unknown) => void;
}

/**
 * Saves the active conversation whenever its turns or the panel's open state change: at once for
 * a new turn or a finished answer, at most every SAVE_THROTTLE_MS while an answer streams in.
 */
export function useConversationSaver({ turns, open, turnsRef, openRef, activeRef, loaded, onSaveFailed }: SaverInputs) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const countAtLastChange = useRef(0);
  const snapshot = useRef<{ open: boolean; turns: Turn[] }>({ open: false, turns: [] });
  const failing = useRef(false);
  const failed = useRef(onSaveFailed);
  failed.current = onSaveFailed;

  const save = () => {
    const id = activeRef.current;
    if (!id) return;
    invoke('chatbot_save_conversation', { id, state: snapshot.current }).then(
      () => {
        failing.current = false;
      },
      (e: unknown) => {
        // Told once: while an answer streams in, a save is tried every SAVE_THROTTLE_MS.
        if (failing.current) return;
        failing.current = true;
        failed.current?.(e);
      },
    );
  };

  const snapshotAndSave = () => {
    const ts = turnsRef.current ?? [];
    snapshot.current = { open: openRef.current === true, turns: ts };
    const count = ts.length;
    const sameCount = count === countAtLastChange.current;
    countAtLastChange.current = count;
    if (!loaded.current || !activeRef.current) return;
    const lastStreaming = count > 0 && ts[count - 1].status === 'streaming';
    if (lastStreaming && sameCount) {
      if (!timer.current)
        timer.current = setTimeout(() => {
          timer.current = null;
          save();
        }, SAVE_THROTTLE_MS);
      return;
    }
    cancel();
    save();
  };

  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  useEffect(() => {
    snapshotAndSave();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [turns, open]);

  return { snapshotAndSave, cancel };
}

/**
 * Keeps the body scrolled to the end while the user has not scrolled away, and focuses the input
 * when the user opens the panel (not when it opens restored at a launch: `quietOpen`).
 */
export function useStickyScroll(turns: Turn[], open: boolean, quietOpen: { current: boolean } = { current: false }) {
  const bodyRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const stick = useRef(true);
  const countAtScroll = useRef(0);

  useLayoutEffect(() => {
    const body = bodyRef.current;
    if (!body) return;
    const grew = turns.length > countAtScroll.current;
    countAtScroll.current = turns.length;
    if (stick.current || grew) {
      body.scrollTop = body.scrollHeight;
      stick.current = true;
    }
  }, [turns, open]);

  useEffect(() => {
    if (open && !quietOpen.current) inputRef.current?.focus();
    quietOpen.current = false;
  }, [open]);

  /** For the body's scroll events: whether the end is still near enough to follow. */
  const onScroll = () => {
    const b = bodyRef.current;
    if (b) stick.current = b.scrollHeight - b.scrollTop - b.clientHeight < STICK_DISTANCE_PX;
  };

  return { bodyRef, inputRef, stick, onScroll };
}
