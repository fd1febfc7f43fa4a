// The report of files an addition did not stage, grouped by reason.

import { fileName, plural } from '../../model/format';
import { type RejectedReport } from '../../state/mainState';
import { Modal, ModalCloseActions, ModalHeader } from '../../components/Modal';

/** Whether an addition has anything to tell: refused files, or folders that held nothing. */
export function hasReport(data: RejectedReport | null): data is RejectedReport {
  return !!data && (data.items.length > 0 || (data.emptyFolders?.length ?? 0) > 0);
}

export function reportTitle(data: RejectedReport): string {
  if (data.items.length === 0 && data.emptyFolders?.length) return 'Nothing to add';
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
  const empty = data.emptyFolders ?? [];
  return (
    <Modal className="ignored-files-modal" label={title} onClose={onClose}>
      <ModalHeader title={title} level={2} onClose={onClose} />
      {empty.length > 0 && (
        <>
          <p class="modal-lead empty-folders-lead">
            {empty.length === 1
              ? 'This folder holds no files, so nothing was added to the staging list.'
              : 'These folders hold no files, so nothing was added to the staging list.'}
          </p>
          <ul class="empty-folders">
            {empty.map((p, i) => (
              <li key={`${i}:${p}`} title={p}>
                {fileName(p)}
              </li>
            ))}
          </ul>
        </>
      )}
      {data.items.length > 0 && (
        <>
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
        </>
      )}
      <ModalCloseActions label="OK" onClose={onClose} />
    </Modal>
  );
}
