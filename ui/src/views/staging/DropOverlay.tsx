// Covers the window while files are dragged over it.

export function DropOverlay() {
  return (
    <div class="drop-overlay" aria-hidden="true">
      <div class="drop-overlay-card">
        <div class="drop-overlay-icon">⤓</div>
        <div class="drop-overlay-title">Release to add files</div>
        <div class="drop-overlay-sub">
          Folders are expanded; rejected files surface the same error as the file picker.
        </div>
      </div>
    </div>
  );
}
