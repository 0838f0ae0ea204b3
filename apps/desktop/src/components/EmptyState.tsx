/** What the list shows before there is any download at all. */
export function EmptyState() {
  return (
    <div className="empty-state" role="note">
      <div className="empty-state__glyph" aria-hidden="true">
        ⤓
      </div>
      <h2 className="empty-state__title">No downloads yet</h2>
      <p className="empty-state__hint">
        Paste an HTTP or HTTPS link above and choose <strong>Add</strong> to queue your first download.
      </p>
    </div>
  );
}
