import { Button } from '@qel/ui';
import { Dialog } from './Dialog';

// A row for every binding the interface has, and only those: add one here
// when a binding is added.
function shortcutRows(modifier: string): readonly (readonly [string, string])[] {
  return [
    [`${modifier}+F`, 'Move the cursor to the search field'],
    ['Enter', 'Open details for the selected download'],
    ['Escape', 'Close a dialog, or clear the selection'],
    ['Tab', 'Move to the next control'],
    ['Shift+Tab', 'Move to the previous control'],
    ['← →', 'Move between menus in the command bar'],
    ['↑ ↓', 'Move between items in an open menu'],
  ];
}

/** "⌘" on Apple systems, "Ctrl" otherwise; a wrong guess costs only the glyph. */
export function shortcutModifier(userAgent: string): string {
  return /Mac|iPhone|iPad/.test(userAgent) ? '⌘' : 'Ctrl';
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const rows = shortcutRows(shortcutModifier(typeof navigator === 'undefined' ? '' : navigator.userAgent));
  return (
    <Dialog
      title="Keyboard shortcuts"
      onClose={onClose}
      footer={
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      }
    >
      <table className="shortcuts">
        <tbody>
          {rows.map(([keys, does]) => (
            <tr key={keys}>
              <th scope="row" className="shortcuts__keys">
                <kbd>{keys}</kbd>
              </th>
              <td className="shortcuts__does">{does}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Dialog>
  );
}
