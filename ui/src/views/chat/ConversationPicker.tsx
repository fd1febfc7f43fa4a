// The conversation picker of the chat panel: the active conversation, and a menu to start a new
// one, switch to, rename or delete another.

import { useRef } from 'preact/hooks';
import { announce } from '../../components/announce';
import { conversationTitle, type ConvMeta } from './chatModel';
import { Picker, RowText, rowName, type PickerRow } from './Picker';
import { lastActiveText, type Chat } from './useChat';

function convoRow(c: ConvMeta): PickerRow {
  const last = lastActiveText(c);
  return {
    key: c.id,
    title: conversationTitle(c),
    date: last,
    shortId: c.short_id,
    // A conversation whose transcript could not be read has no short id: none is shown.
    tooltip: [conversationTitle(c), c.short_id ? `#${c.short_id}` : '', `last active ${last}`].filter(Boolean).join(' · '),
  };
}

export function ConversationPicker({ chat }: { chat: Chat }) {
  const { convos, activeId, renaming, setRenaming, streaming, menu, toggleConvos, newConversation, commitRename, askDelete, switchTo } = chat;
  const activeConvo = convos.find((c) => c.id === activeId) ?? null;
  // A rename ended by Enter or Escape gives the focus to its Rename item before the field goes (a
  // focus left on the field as it went fell to the message box); the field's blur then commits
  // nothing more.
  const ended = useRef(false);
  return (
    <Picker
      label="Conversation"
      selected={activeConvo ? convoRow(activeConvo) : null}
      placeholder="conversation"
      disabled={streaming}
      open={menu === 'convos'}
      onToggle={toggleConvos}
      kind="menu"
    >
      <button type="button" role="menuitem" tabIndex={-1} class="chatbot-new-convo" onClick={newConversation}>
        + New conversation
      </button>
      {convos.map((c) => {
        const row = convoRow(c);
        // Named as the list shows it (its title), not by its id.
        const name = row.title;
        const isRenaming = renaming?.id === c.id;
        return (
          <div key={c.id} role="none" class={`chatbot-convo-row${c.id === activeId ? ' active' : ''}`}>
            {isRenaming ? (
              <input
                // Keyed, as the row's buttons are: the field and the row's option trade places, and
                // the Rename item, which takes the focus as the field goes, stays the element it is.
                key="field"
                class="chatbot-rename"
                aria-label={`Rename ${name}`}
                value={renaming.text}
                ref={(el) => {
                  if (!el || document.activeElement === el) return;
                  ended.current = false;
                  el.focus();
                  // The web view tells a screen reader of the caret of a field put in and focused
                  // before its focus, and the reader, already on it, then says nothing: the field
                  // is said here.
                  announce(`${el.getAttribute('aria-label') ?? ''}, text field`);
                }}
                onInput={(e) => setRenaming({ id: c.id, text: (e.target as HTMLInputElement).value })}
                onKeyDown={(e) => {
                  if (e.key !== 'Enter' && e.key !== 'Escape') return;
                  e.preventDefault();
                  e.stopPropagation();
                  ended.current = true;
                  if (e.key === 'Enter') void commitRename();
                  else setRenaming(null);
                  e.currentTarget.parentElement?.querySelector<HTMLElement>('[data-rename-of]')?.focus();
                }}
                onBlur={() => {
                  if (!ended.current) void commitRename();
                }}
              />
            ) : (
              <button
                key="option"
                type="button"
                role="menuitemradio"
                aria-checked={c.id === activeId}
                tabIndex={-1}
                class="chatbot-picker-option"
                aria-label={rowName(row)}
                title={row.tooltip}
                onClick={() => void switchTo(c)}
              >
                <RowText row={row} />
              </button>
            )}
            <button
              key="rename"
              type="button"
              role="menuitem"
              tabIndex={-1}
              class="chatbot-convo-action"
              title="Rename this conversation"
              aria-label={`Rename ${name}`}
              data-rename-of={c.id}
              onClick={() => setRenaming({ id: c.id, text: c.alias || '' })}
            >
              ✎
            </button>
            <button
              key="delete"
              type="button"
              role="menuitem"
              tabIndex={-1}
              class="chatbot-convo-action"
              title="Delete this conversation"
              aria-label={`Delete ${name}`}
              onClick={() => askDelete(c)}
            >
              ✕
            </button>
          </div>
        );
      })}
    </Picker>
  );
}
