// About & updates: the version, the update state and its actions, legal links and the notices.
import { shownVersion, type UpdateAction } from '../frame/updates';
import { button, el } from '../ui/dom';
import type { SectionContext } from './section';
import { failureText, group, message, settingRow } from './ui';

interface Notice {
  group: string;
  title: string;
  path: string;
  kind: string;
}

const GROUP_ORDER = ['Models', 'Application', 'Speech and text runtime'];

export function updateLine(stage: string | undefined, available: string | null | undefined, error: string | null | undefined): string {
  if (error) return stage === 'error' ? 'Could not check for updates' : 'Update failed';
  if (stage === 'ready') return 'Ready to install';
  if (stage === 'downloading') return `Downloading ${available ?? ''}`;
  if (stage === 'installing') return 'Preparing to update and restart';
  if (stage === 'checking') return 'Checking for updates';
  if (available && stage !== 'current') return `Version ${available} is available`;
  if (stage === 'current') return 'Velloran Sorvane is up to date';
  return 'Not checked yet';
}

export function mountAbout(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const shell = ctx.context.clients.host;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let legalError = '';
  let notices: Notice[] | null = null;
  let noticesError = '';
  let showNotices = false;
  const texts = new Map<string, string>();
  let opened: string | null = null;
  let acting = false;

  const render = () => {
    root.replaceChildren();
    const state = ctx.updates();
    const s = state.status;
    const head = group(doc, 'Velloran Sorvane');
    const product = settingRow(doc, 'Velloran Sorvane', `Version ${shownVersion(state)}`);
    const icon = el(doc, 'img', 'about-icon');
    icon.src = '/tamble-icon.png';
    icon.alt = '';
    product.controls.append(icon);
    head.append(product.row);
    const updates = settingRow(doc, 'Updates', updateLine(s?.stage, s?.available, s?.error || state.failure || null));
    const checked = s?.checked_at ? ` · last checked ${new Date(s.checked_at).toLocaleString()}` : ' · no successful check yet';
    updates.controls.append(el(doc, 'p', 'muted', `${s?.installed ? `Installed ${s.installed}` : 'Checking…'}${checked}`));
    if (s?.notes) updates.controls.append(el(doc, 'p', 'about-notes', s.notes));
    if (s?.stage === 'downloading') {
      const bar = el(doc, 'progress');
      bar.max = 100;
      bar.value = s.total ? Math.round(((s.downloaded ?? 0) / s.total) * 100) : 35;
      const mb = (bytes: number | null) => Math.round((bytes ?? 0) / 1024 / 1024);
      updates.controls.append(bar, el(doc, 'p', 'muted', `${mb(s.downloaded)} MB of ${mb(s.total)} MB downloaded`));
    }
    if (s?.stage === 'ready') updates.controls.append(el(doc, 'p', 'muted', 'Finish any recording and transcription, then update and restart.'));
    if (s?.error || state.failure) updates.controls.append(message(doc, s?.error || state.failure, 'error'));
    if (ctx.updateAction) {
      const act = (action: UpdateAction) => {
        acting = true;
        render();
        void ctx.updateAction!(action).finally(() => ((acting = false), render()));
      };
      const stage = s?.stage;
      const check = button(doc, 'Check for updates', () => act('updates_check'));
      check.disabled = acting || stage === 'checking' || stage === 'downloading' || stage === 'installing' || stage === 'ready';
      updates.controls.append(check);
      if (stage === 'downloading' || stage === 'ready') updates.controls.append(button(doc, stage === 'ready' ? 'Discard download' : 'Cancel download', () => act('updates_cancel')));
      if (s?.available && stage !== 'ready' && stage !== 'current' && stage !== 'downloading') updates.controls.append(button(doc, `Download ${s.available}`, () => act('updates_download')));
      if (stage === 'ready') updates.controls.append(button(doc, 'Update and restart', () => act('updates_install')));
    }
    head.append(updates.row);
    root.append(head);

    const legal = group(doc, 'Legal and support');
    for (const [title, kind, label] of [
      ['Privacy policy', 'privacy', 'Open'],
      ['Terms of use', 'terms', 'Open'],
      ['Support', 'support', 'Email'],
      ['Report a security issue', 'security', 'Open'],
    ] as const) {
      const row = settingRow(doc, title);
      row.controls.append(button(doc, label, () => void shell.invoke('legal_open', { kind }).then(() => ((legalError = ''), render()), (error) => ((legalError = failureText(error, `${title} could not be opened.`)), render()))));
      legal.append(row.row);
    }
    if (legalError) legal.append(message(doc, legalError, 'error'));
    const licences = settingRow(doc, 'Open-source licenses');
    licences.controls.append(button(doc, 'View', () => ((showNotices = !showNotices), showNotices && notices === null && void readNotices(), render())));
    legal.append(licences.row);
    root.append(legal);
    if (showNotices) root.append(renderNotices());
  };

  const readNotices = async () => {
    try {
      const answer = await shell.invoke<unknown>('notices_index');
      const list = Array.isArray(answer) ? answer : Array.isArray((answer as { entries?: unknown })?.entries) ? (answer as { entries: unknown[] }).entries : [];
      notices = list.filter((n): n is Notice => typeof (n as Notice)?.path === 'string' && typeof (n as Notice).title === 'string');
    } catch (error) {
      noticesError = failureText(error, 'The notices could not be read.');
      notices = [];
    }
    render();
  };

  const renderNotices = () => {
    const box = group(doc, 'Open-source licenses');
    if (notices === null) {
      box.append(el(doc, 'p', 'muted', 'Reading the installed notices…'));
      return box;
    }
    if (noticesError) box.append(message(doc, noticesError, 'error'));
    if (notices.length === 0 && !noticesError) box.append(el(doc, 'p', 'muted', 'This build has no installed notices. Installed releases include them.'));
    const groups = [...new Set(notices.map((n) => n.group))].sort((a, b) => {
      const ia = GROUP_ORDER.indexOf(a);
      const ib = GROUP_ORDER.indexOf(b);
      return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
    });
    for (const name of groups) {
      box.append(el(doc, 'h4', undefined, name));
      for (const notice of notices.filter((n) => n.group === name)) {
        if (notice.kind === 'source') {
          const row = el(doc, 'p', undefined, `${notice.title} · source code, installed in the notices folder `);
          row.append(button(doc, 'Show folder', () => void shell.invoke('notices_folder').catch(() => undefined)));
          box.append(row);
          continue;
        }
        box.append(
          button(doc, notice.title, async () => {
            opened = opened === notice.path ? null : notice.path;
            if (opened && !texts.has(notice.path)) {
              try {
                const text = await shell.invoke<unknown>('notice_text', { path: notice.path });
                texts.set(notice.path, typeof text === 'string' ? text : String((text as { text?: unknown })?.text ?? ''));
              } catch (error) {
                texts.set(notice.path, failureText(error, 'The notice could not be read.'));
              }
            }
            render();
          }),
        );
        if (opened === notice.path) box.append(el(doc, 'pre', 'notice-text', texts.get(notice.path) ?? ''));
      }
    }
    return box;
  };

  const stop = ctx.followUpdates?.(() => render());
  render();
  return () => {
    stop?.();
    root.remove();
  };
}
