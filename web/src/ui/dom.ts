// Small element builders for the main page's views. Text always goes in as text, never as HTML,
// so a transcript, an application name or an error from a peer can never become markup.

export function el<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function button(doc: Document, label: string, onClick: () => void, className?: string): HTMLButtonElement {
  const node = el(doc, 'button', className, label);
  node.type = 'button';
  node.addEventListener('click', () => onClick());
  return node;
}

// What a view was last drawn from. The page redraws on every change of its state; a view drawn
// again unchanged would replace its controls under a click in progress, fold its open menus and
// take the focus, so each view draws only when `changed` says what it shows is new.
export class DrawnFrom {
  private last: string | null = null;

  changed(...parts: unknown[]): boolean {
    const key = JSON.stringify(parts);
    if (key === this.last) return false;
    this.last = key;
    return true;
  }
}

// Object addresses for blobs; the page's own by default, a recorder in tests.
export interface BlobUrls {
  create(blob: Blob): string;
  revoke(url: string): void;
}

export function windowUrls(doc: Document): BlobUrls {
  const url = (doc.defaultView?.URL ?? URL) as typeof URL;
  return { create: (blob) => url.createObjectURL(blob), revoke: (address) => url.revokeObjectURL(address) };
}

// Offers `blob` as a download named `name` through a link of its object address. The shell turns
// the download into a save dialog; the address is released once the link has been followed.
export function saveBlob(doc: Document, urls: BlobUrls, name: string, blob: Blob): void {
  const address = urls.create(blob);
  const link = el(doc, 'a');
  link.href = address;
  link.download = name;
  link.hidden = true;
  doc.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => urls.revoke(address), 60_000);
}
