import { useFileIcon } from '../lib';

/** The generic page glyph: while the icon is asked for, and whenever no native icon is had. */
function GenericGlyph() {
  return (
    <svg
      className="dl-row__icon dl-row__icon--fallback"
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
      fill="none"
      stroke="currentColor"
      strokeWidth="1"
      opacity="0.6"
    >
      <path d="M4 1.5h5L13 5.5V14a.5.5 0 0 1-.5.5h-8A.5.5 0 0 1 4 14V1.5Z" />
      <path d="M9 1.5V5.5h4" />
    </svg>
  );
}

/** The small square before a name: the native icon of the file type, or the generic glyph. */
export function FileIcon({ fileName }: { fileName: string }) {
  const icon = useFileIcon(fileName);
  if (icon.src === null) return <GenericGlyph />;
  return <img className="dl-row__icon" src={icon.src} alt="" aria-hidden="true" draggable={false} decoding="async" />;
}
