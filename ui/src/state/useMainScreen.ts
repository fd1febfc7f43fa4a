// Binds the main screen's controller to Preact: one controller per mounted root, re-rendering
// on every state change.

import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import { MainScreen } from './mainScreen';
import { type MainState } from './mainState';

export const MainScreenContext = createContext<MainScreen | null>(null);

/** The controller of the enclosing main screen. */
export function useMainScreen(): MainScreen {
  const screen = useContext(MainScreenContext);
  if (!screen) throw new Error('useMainScreen outside the main screen');
  return screen;
}

/**
 * The current state of a controller, re-read on every change. A change may set off further
 * changes from listeners that run before this one, so the value handed to the listener can be
 * older than the store's: what is drawn is always read from the store.
 */
export function useMainState(screen: MainScreen): MainState {
  const [state, setState] = useState(() => screen.state);
  useEffect(() => {
    setState(screen.state);
    return screen.store.subscribe(() => setState(screen.state));
  }, [screen]);
  return state;
}
