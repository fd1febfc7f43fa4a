// The report of files an addition did not stage, grouped by reason.

import { fileName, plural } from '../../model/format';
import { type RejectedReport } from '../../state/mainState';
import { Modal, ModalCloseActions, ModalHeader } from '../../components/Modal';

export function reportTitle(data: RejectedReport): string {
  const already = data.items.filter((i) => i.reason === 'already imported').length;
  const ignored = data.items.length - already;
  const parts: string[] = [];
  if (data.folder && data.imported > 0) parts.push(`${plural(data.imported, 'file')} imported`);
  if (already > 0) parts.push(`${plural(already, 'file')} already imported`);
  if (ignored > 0) parts.push(`${plural(ignored, 'file')} ignored`);
  return parts.join(', ');
}

/** Items grouped by reason, in the order each reason first occurs. */
export function groupByReason(data: RejectedReport): [string, string[]][] {
  const groups = new Map<string, string[]>();
  for (const { path, reason } of data.items) {
    const g = groups.get(reason);
    if (g) g.push(path);
    else groups.set(reason, [path]);
  }
  return [...groups];
}

export function RejectedFilesReport({ data, onClose }: { data: RejectedReport; onClose: () => void }) {
  const title = reportTitle(data);
  return (
    <Modal className="ignored-files-modal" label={title} onClose={onClose}>
      <ModalHeader title={title} level={2} onClose={onClose} />
      <p class="modal-lead">These files weren't added to the staging list. Hover a row to see the full path.</p>
      <div class="ignored-files-body">
        {groupByReason(data).map(([reason, paths]) => (
          <div class="ignored-files-group" key={reason}>
            <h3>
              {reason} <span class="ignored-files-count">({paths.length})</span>
            </h3>
            <ul>
              {paths.map((p, i) => (
                <li key={`${i}:${p}`} title={p}>
                  {fileName(p)}
                </li>
              ))}
            </ul>
          </div>
        ))}
      </div>
      <ModalCloseActions label="OK" onClose={onClose} />
    </Modal>
  );
}
