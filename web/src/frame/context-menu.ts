// The page's own context menu: in a text field Cut, Copy, Paste and Select all, each disabled
// when it cannot act; elsewhere nothing. Placed at the pointer, kept 8 px inside the window.

type Field = HTMLInputElement | HTMLTextAreaElement;

function textField(target: EventTarget | null): Field | HTMLElement | null {
  const element = target as HTMLElement | null;
  if (!element || typeof element.closest !== 'function') return null;
  const field = element.closest('input, textarea, [contenteditable="true"]') as HTMLElement | null;
  if (field instanceof HTMLInputElement && !['text', 'search', 'url', 'email', 'tel', 'password', 'number', ''].includes(field.type))
    return null;
  return field;
}

export interface MenuItem {
  label: string;
  keys: string;
  enabled: boolean;
  run(): void;
}

export function fieldMenu(field: Field | HTMLElement, doc: Document): MenuItem[] {
  const editable = !(field as Field).readOnly && !(field as Field).disabled;
  let selected = false;
  let hasText = false;
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    selected = (field.selectionStart ?? 0) !== (field.selectionEnd ?? 0);
    hasText = field.value.length > 0;
  } else {
    selected = (doc.getSelection()?.toString() ?? '') !== '';
    hasText = (field.textContent ?? '') !== '';
  }
  const exec = (command: string) => () => {
    field.focus();
    doc.execCommand(command);
  };
  return [
    { label: 'Cut', keys: 'Ctrl+X', enabled: editable && selected, run: exec('cut') },
    { label: 'Copy', keys: 'Ctrl+C', enabled: selected, run: exec('copy') },
    { label: 'Paste', keys: 'Ctrl+V', enabled: editable, run: exec('paste') },
    { label: 'Select all', keys: 'Ctrl+A', enabled: hasText, run: exec('selectAll') },
  ];
}

// Keeps a menu of the given size 8 px inside the window, mirrored for right to left.
export function placeMenu(
  at: { x: number; y: number },
  size: { width: number; height: number },
  view: { width: number; height: number },
  rtl: boolean,
): { left: number; top: number } {
  const margin = 8;
  const wanted = rtl ? at.x - size.width : at.x;
  const left = Math.max(margin, Math.min(wanted, view.width - size.width - margin));
  const top = Math.max(margin, Math.min(at.y, view.height - size.height - margin));
  return { left, top };
}

export function installContextMenu(doc: Document): () => void {
  const win = doc.defaultView!;
  let menu: HTMLElement | null = null;
  const close = () => {
    menu?.remove();
    menu = null;
  };
  const onContext = (event: MouseEvent) => {
    event.preventDefault();
    close();
    const field = textField(event.target);
    if (!field) return;
    menu = doc.createElement('div');
    menu.className = 'context-menu';
    menu.setAttribute('role', 'menu');
    const items = fieldMenu(field, doc);
    items.forEach((item, index) => {
      if (index === 3) menu!.append(Object.assign(doc.createElement('hr'), { className: 'context-separator' }));
      const button = doc.createElement('button');
      button.type = 'button';
      button.setAttribute('role', 'menuitem');
      button.disabled = !item.enabled;
      const label = doc.createElement('span');
      label.textContent = item.label;
      const keys = doc.createElement('kbd');
      keys.textContent = item.keys;
      button.append(label, keys);
      button.addEventListener('click', () => {
        close();
        item.run();
      });
      menu!.append(button);
    });
    doc.body.append(menu);
    const rect = menu.getBoundingClientRect();
    const rtl = doc.documentElement.dir === 'rtl';
    const place = placeMenu({ x: event.clientX, y: event.clientY }, rect, { width: win.innerWidth, height: win.innerHeight }, rtl);
    menu.style.left = `${place.left}px`;
    menu.style.top = `${place.top}px`;
    (menu.querySelector('button:not(:disabled)') as HTMLButtonElement | null)?.focus();
  };
  const onKey = (event: KeyboardEvent) => {
    if (!menu) return;
    if (event.key === 'Escape' || event.key === 'Tab') {
      close();
      return;
    }
    const buttons = [...menu.querySelectorAll<HTMLButtonElement>('button:not(:disabled)')];
    if (buttons.length === 0) return;
    const index = buttons.indexOf(doc.activeElement as HTMLButtonElement);
    const next: Record<string, number> = {
      ArrowDown: (index + 1) % buttons.length,
      ArrowUp: (index - 1 + buttons.length) % buttons.length,
      Home: 0,
      End: buttons.length - 1,
    };
    if (event.key in next) {
      event.preventDefault();
      buttons[next[event.key]].focus();
    }
  };
  const onAway = (event: Event) => {
    if (menu && !(event.type === 'mousedown' && menu.contains(event.target as Node))) close();
  };
  doc.addEventListener('contextmenu', onContext);
  doc.addEventListener('keydown', onKey, true);
  doc.addEventListener('mousedown', onAway, true);
  win.addEventListener('scroll', onAway, true);
  win.addEventListener('resize', onAway);
  win.addEventListener('blur', onAway);
  return () => {
    close();
    doc.removeEventListener('contextmenu', onContext);
    doc.removeEventListener('keydown', onKey, true);
    doc.removeEventListener('mousedown', onAway, true);
    win.removeEventListener('scroll', onAway, true);
    win.removeEventListener('resize', onAway);
    win.removeEventListener('blur', onAway);
  };
}
