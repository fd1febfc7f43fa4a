// The editor of the topic categories: one row per category with its problem, add, and reset.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { RenamedButton } from '../../components/renamed';
import { dialog } from '../../ipc';
import { defaultCategories, sameList, validateCategory } from '../../model/providers';

const CATEGORY_PROBLEM = {
  empty: 'Cannot be empty',
  shape: 'Letters, digits, hyphens only — no spaces',
  duplicate: 'Duplicate of another row',
} as const;

export function CategoriesEditor({ categories, setCategories }: { categories: string[]; setCategories: (rows: string[]) => void }) {
  const isDefault = sameList(categories, defaultCategories);
  const list = useRef<HTMLDivElement>(null);
  // A row added takes the focus, so that the reader says the field and what it still lacks.
  const added = useRef(false);
  useLayoutEffect(() => {
    if (!added.current) return;
    added.current = false;
    list.current?.querySelector<HTMLInputElement>('.categories-row:last-child input')?.focus();
  }, [categories.length]);
  return (
    <section class="wizard-section categories">
      <h3>Categories</h3>
      <p class="field-hint">
        Topic taxonomy used by the extractor and pattern stages. The extractor only emits topics from this list — items the LLM tags with
        anything else are dropped. Edit to fit the shape of your own life (e.g. add <code>fundraising</code>, remove
        <code> spirituality</code>). Lowercase letters, digits, and hyphens; no spaces.
      </p>
      <div class="categories-list" ref={list}>
        {categories.map((row, i) => {
          const problem = validateCategory(row, categories.filter((_, j) => j !== i));
          return (
            <div class="categories-row" data-testid={`category-row-${i}`} key={i}>
              <input
                type="text"
                aria-label={`Category ${i + 1}`}
                aria-invalid={problem ? true : undefined}
                aria-describedby={problem ? `category-error-${i}` : undefined}
                data-testid={`category-input-${i}`}
                value={row}
                onInput={(e) => setCategories(categories.map((r, j) => (j === i ? e.currentTarget.value.toLowerCase() : r)))}
              />
              {/* Once its row is removed, the row after it moves up into its place: its button,
                  named anew, is drawn anew, so that the focus moving to it is heard. */}
              <RenamedButton
                name={`Remove ${row || 'row'}`}
                class="btn-secondary"
                title="Remove"
                aria-label={`Remove ${row || 'row'}`}
                data-testid={`category-remove-${i}`}
                disabled={categories.length <= 1}
                onClick={() => setCategories(categories.filter((_, j) => j !== i))}
              >
                ×
              </RenamedButton>
              {problem && (
                <span class="field-hint error" id={`category-error-${i}`} data-testid={`category-error-${i}`}>
                  {CATEGORY_PROBLEM[problem]}
                </span>
              )}
            </div>
          );
        })}
      </div>
      <div class="row gap">
        <button
          class="btn-secondary"
          onClick={() => {
            added.current = true;
            setCategories([...categories, '']);
          }}
        >
          + Add category
        </button>
        <button
          class="btn-secondary"
          disabled={isDefault}
          onClick={() =>
            void dialog
              .confirm('Reset categories to the ship default? Your edits will be discarded.', {
                title: 'Reset categories?',
                kind: 'warning',
                okLabel: 'Reset Categories',
                cancelLabel: 'Keep My Categories',
                destructive: true,
              })
              .then((ok) => ok && setCategories([...defaultCategories]))
          }
        >
          Reset to defaults
        </button>
      </div>
    </section>
  );
}
