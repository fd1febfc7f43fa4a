// Sizes shared by the call table and its rows.

/** Height of a call row: fixed by the style sheet, so call rows need no measuring pass. */
export const CALL_ROW_PX = 29;
export const DETAIL_ROW_PX = 320;
/** Columns of the table. */
export const COLUMNS = 13;
