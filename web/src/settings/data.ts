// "Privacy & data": where each kind of data lives, the storage used and its limit, and freeing
// space by deleting audio, or audio with transcripts, after a preview. The shell deletes; the page
// then clears its own attempt store of what was deleted and reloads.
import { ATTEMPTS_DATABASE } from '../clients/database';
import { formatSize, storageState } from '../home/storage';
import { button, el } from '../ui/dom';
import type { SectionContext } from './section';
import { failureText, group, message, settingRow } from './ui';

export const GB = 1024 ** 3;
export const PRESETS_GB = [5, 10, 20, 50, 100];
export const FINISH_FIRST = 'Finish recording and transcription before freeing space.';
export const CACHE_UNOPENED = 'Saved audio was deleted, but the transcript cache could not be opened. Retry to clear it.';
export const CACHE_UNCLEARED = 'Saved audio was deleted, but the transcript cache could not be cleared. Retry to clear it.';
const FREE_FAILED = 'Space could not be freed. Review and try again after recording and processing finish.';
const HISTORY_FAILED = 'History could not be deleted. Stop recording and wait for transcription to finish, then retry.';

export interface StorageStatus {
  data_bytes: number;
  audio_bytes: number;
  state_bytes: number;
  models_bytes: number;
  data_limit_bytes: number;
}

export interface StorageLimit {
  limit_bytes: number;
  default_bytes: number;
  free_bytes: number | null;
  fixed_by_environment: boolean;
}

export interface Preview {
  id: string;
  recordings: number;
  jobs: number;
  history: boolean;
  before_ms: number | null;
}

export function usageParts(status: StorageStatus): Array<{ label: string; bytes: number; width: number }> {
  const parts = [
    { label: 'Recordings', bytes: Math.max(0, status.audio_bytes) },
    { label: 'Transcripts and settings', bytes: Math.max(0, status.data_bytes - status.audio_bytes) + Math.max(0, status.state_bytes) },
    { label: 'Downloaded models', bytes: Math.max(0, status.models_bytes) },
  ];
  const total = parts.reduce((sum, part) => sum + part.bytes, 0);
  return parts.map((part) => ({ ...part, width: part.bytes === 0 || total === 0 ? 0 : Math.max(0.6, (part.bytes / total) * 100) }));
}

export function limitNotes(limit: StorageLimit, usedBytes: number): string[] {
  const notes: string[] = [];
  if (limit.limit_bytes < usedBytes) notes.push('This is below what is already saved, so storage reads as full until you free space. Nothing is deleted.');
  if (limit.free_bytes !== null && limit.limit_bytes > limit.free_bytes + usedBytes) notes.push(`This drive has only ${formatSize(limit.free_bytes)} free, so it may fill up before this limit.`);
  return notes;
}

export function consequence(history: boolean, beforeToday: boolean): string[] {
  const from = beforeToday ? 'from before today' : 'from every dictation';
  const texts = [
    history
      ? `Deletes the audio, transcripts and processing history ${from}. Local synced text copies go too, and history sync stops on this device; cloud copies stay in your account until you delete them in Account.`
      : `Deletes the recorded audio ${from}. Transcripts, polished text and their history stay, so you can still read and copy them; that audio can no longer be played or transcribed again.`,
  ];
  if (beforeToday) texts.push('Today’s dictations stay, counted from midnight on this computer.');
  texts.push('Models, settings, the dictionary and provider keys always stay.');
  return texts;
}

export function previewQuestion(preview: Preview, formatDate: (ms: number) => string): string {
  if (preview.recordings === 0) return 'Nothing to delete.';
  const dictations = preview.recordings === 1 ? '1 dictation' : `${preview.recordings} dictations`;
  const attempts = preview.history ? ` and ${preview.jobs} ${preview.jobs === 1 ? 'transcription attempt' : 'transcription attempts'}` : '';
  const before = preview.before_ms !== null ? ` from before ${formatDate(preview.before_ms)}` : '';
  return `Delete ${preview.history ? '' : 'the audio of '}${dictations}${attempts}${before}?`;
}

// Local midnight of today.
export function todayStart(now: number): number {
  const date = new Date(now);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

// Deletes the page's whole attempt database; the tracker's connection is closed first, since an
// open connection holds the deletion back.
export function deleteDatabase(factory: IDBFactory, name = ATTEMPTS_DATABASE.name): Promise<void> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = factory.deleteDatabase(name);
    } catch {
      reject(new Error(CACHE_UNOPENED));
      return;
    }
    request.onsuccess = () => resolve();
    request.onerror = () => reject(new Error(CACHE_UNCLEARED));
  });
}

export function mountData(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const shell = ctx.context.clients.host;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let disposed = false;
  let status: StorageStatus | null = null;
  let statusError = '';
  let limit: StorageLimit | null = null;
  let limitError = '';
  let limitSaveError = '';
  let custom = false;
  let history = false;
  let beforeToday = true;
  let preview: Preview | null = null;
  let action = '';
  let failure = '';
  let retryClear: (() => Promise<void>) | null = null;
  let busy = false;
  let location = '';
  let locationError = '';
  let confirmAll = false;

  const usedBytes = () => status?.data_bytes ?? 0;

  const readStatus = async () => {
    try {
      status = await shell.invoke<StorageStatus>('storage_status');
      statusError = '';
    } catch {
      statusError = 'Storage usage could not be measured. Try again in a moment.';
    }
    render();
  };
  const readLimit = async () => {
    try {
      limit = await shell.invoke<StorageLimit>('storage_limit');
      limitError = '';
      custom = !PRESETS_GB.some((gb) => gb * GB === limit!.limit_bytes);
    } catch {
      limitError = 'The storage limit could not be read.';
    }
    render();
  };
  const setLimit = async (gigabytes: number) => {
    try {
      limit = await shell.invoke<StorageLimit>('storage_limit_set', { gigabytes });
      limitSaveError = '';
      ctx.win.dispatchEvent(new (ctx.win as unknown as typeof globalThis).Event('tamble-storage-limit-changed'));
    } catch (error) {
      limitSaveError = failureText(error, 'The storage limit could not be saved. Try again.');
    }
    await readStatus();
  };

  const allowed = () => {
    if (ctx.context.owner.canDeleteHistory()) return true;
    failure = FINISH_FIRST;
    render();
    return false;
  };
  const resume = () => shell.invoke('history_resume').catch(() => undefined);

  const review = async () => {
    failure = '';
    if (!allowed()) return;
    if (history && !beforeToday) {
      confirmAll = true;
      render();
      return;
    }
    busy = true;
    render();
    try {
      preview = await shell.invoke<Preview>('storage_preview', { beforeMs: beforeToday ? todayStart(Date.now()) : null, history });
    } catch (error) {
      failure = failureText(error, FREE_FAILED);
    }
    busy = false;
    render();
  };

  // Removes the deleted recordings' saved attempts; a failure is reported and can be retried.
  const clearAttempts = (ids: string[]) => async () => {
    const left: string[] = [];
    for (const id of ids) await ctx.context.clients.jobs.forget(id).catch(() => left.push(id));
    if (left.length > 0) {
      retryClear = clearAttempts(left);
      failure = CACHE_UNCLEARED;
      render();
      return;
    }
    retryClear = null;
    ctx.reload();
  };

  const deletePermanently = async () => {
    if (!preview || !allowed()) return;
    busy = true;
    render();
    try {
      const result = await shell.invoke<{ history: boolean; recording_ids: string[] }>('storage_clear', { previewId: preview.id });
      preview = null;
      busy = false;
      if (result.history) await clearAttempts(result.recording_ids)();
      else ctx.reload();
    } catch (error) {
      await resume();
      failure = failureText(error, FREE_FAILED);
      busy = false;
      preview = null;
      render();
    }
  };

  const clearDatabase = async () => {
    try {
      ctx.context.clients.dispose();
      await deleteDatabase(ctx.win.indexedDB);
      retryClear = null;
      ctx.reload();
    } catch (error) {
      retryClear = clearDatabase;
      failure = failureText(error, CACHE_UNCLEARED);
      render();
    }
  };

  const deleteEverything = async () => {
    if (!allowed()) return;
    busy = true;
    confirmAll = false;
    render();
    try {
      await shell.invoke('history_delete');
    } catch (error) {
      await resume();
      failure = failureText(error, HISTORY_FAILED);
      busy = false;
      render();
      return;
    }
    busy = false;
    await clearDatabase();
  };

  const render = () => {
    if (disposed) return;
    root.replaceChildren();

    // ---- storage
    const storage = group(doc, 'Storage');
    const usage = settingRow(doc, 'Storage');
    if (status) {
      const bar = el(doc, 'div', 'storage-bar');
      bar.setAttribute('role', 'img');
      const parts = usageParts(status);
      bar.setAttribute('aria-label', parts.map((part) => `${part.label} ${formatSize(part.bytes)}`).join(', '));
      for (const part of parts) {
        const piece = el(doc, 'span', `storage-part storage-${part.label.split(' ')[0]!.toLowerCase()}`);
        piece.dataset.width = part.width.toFixed(1);
        // The width is set through the style object, never an inline style attribute in markup.
        piece.style.width = `${part.width}%`;
        bar.append(piece);
      }
      const legend = el(doc, 'ul', 'storage-legend');
      for (const part of parts) legend.append(el(doc, 'li', undefined, `${part.label}: ${formatSize(part.bytes)}`));
      usage.controls.append(bar, legend);
      usage.detail.textContent = `Dictation history uses ${formatSize(status.data_bytes)} of its ${formatSize(status.data_limit_bytes)} limit; audio is most of it, and audio linked from another recording is counted once. Models are kept apart and never deleted here.`;
      const state = storageState({ used_bytes: status.data_bytes, limit_bytes: status.data_limit_bytes });
      if (state === 'full') usage.controls.append(message(doc, 'Storage is full. New dictations can’t be transcribed until you free space below.', 'error'));
      if (state === 'almost_full') usage.controls.append(message(doc, 'Storage is almost full. At the limit, new dictations can’t be transcribed. Free space below.'));
    }
    if (statusError) usage.controls.append(message(doc, statusError, 'error'));
    usage.controls.append(button(doc, 'Measure again', () => void readStatus()));
    storage.append(usage.row);

    const limitRow = settingRow(doc, 'Storage limit');
    if (limit) {
      const fixed = limit.fixed_by_environment;
      const choices = el(doc, 'div', 'setting-choices');
      choices.setAttribute('role', 'radiogroup');
      for (const gb of PRESETS_GB) {
        const choice = button(doc, `${gb} GB${gb * GB === limit.default_bytes ? ' (default)' : ''}`, () => {
          custom = false;
          void setLimit(gb);
        });
        choice.setAttribute('role', 'radio');
        choice.setAttribute('aria-checked', String(!custom && limit.limit_bytes === gb * GB));
        choice.disabled = fixed;
        choices.append(choice);
      }
      const customChoice = button(doc, 'Custom', () => ((custom = true), render()));
      customChoice.setAttribute('role', 'radio');
      customChoice.setAttribute('aria-checked', String(custom));
      customChoice.disabled = fixed;
      choices.append(customChoice);
      limitRow.controls.append(choices);
      if (custom) {
        const input = el(doc, 'input');
        input.type = 'number';
        input.min = '1';
        input.step = '1';
        input.setAttribute('aria-label', 'Limit in GB');
        const current = Math.round(limit.limit_bytes / GB);
        input.value = String(current);
        const set = button(doc, 'Set limit', () => void setLimit(Number(input.value)));
        const check = () => (set.disabled = fixed || !Number.isInteger(Number(input.value)) || Number(input.value) < 1 || Number(input.value) * GB === limit!.limit_bytes);
        input.addEventListener('input', check);
        check();
        input.disabled = fixed;
        limitRow.controls.append(input, el(doc, 'span', undefined, ' GB '), set);
      }
      if (fixed) limitRow.controls.append(message(doc, 'Set by TAMBLE_DEVICE_STORAGE_BYTES on this computer, so it can’t be changed here.'));
      for (const note of limitNotes(limit, usedBytes())) limitRow.controls.append(message(doc, note));
    }
    if (limitError) limitRow.controls.append(message(doc, limitError, 'error'));
    if (limitSaveError) limitRow.controls.append(message(doc, limitSaveError, 'error'));
    storage.append(limitRow.row);
    root.append(storage);

    // ---- free up space
    const free = group(doc, 'Free up space');
    const row = settingRow(doc, 'Free up space');
    const pick = (label: string, options: Array<[string, boolean]>, value: boolean, set: (value: boolean) => void) => {
      const box = el(doc, 'div', 'setting-choices');
      box.setAttribute('role', 'radiogroup');
      box.setAttribute('aria-label', label);
      for (const [text, option] of options) {
        const choice = button(doc, text, () => {
          set(option);
          preview = null;
          confirmAll = false;
          failure = '';
          render();
        });
        choice.setAttribute('role', 'radio');
        choice.setAttribute('aria-checked', String(value === option));
        box.append(choice);
      }
      return box;
    };
    row.controls.append(
      pick('What', [['Audio only', false], ['Audio and transcripts', true]], history, (v) => (history = v)),
      pick('From', [['Before today', true], ['Every dictation', false]], beforeToday, (v) => (beforeToday = v)),
    );
    for (const text of consequence(history, beforeToday)) row.controls.append(el(doc, 'p', 'muted', text));
    const reviewButton = button(doc, 'Review what will be deleted…', () => void review());
    reviewButton.disabled = busy;
    row.controls.append(reviewButton);
    if (preview) {
      const box = el(doc, 'div', 'setting-confirm');
      box.setAttribute('role', 'alertdialog');
      box.append(el(doc, 'p', undefined, previewQuestion(preview, (ms) => new Date(ms).toLocaleDateString())));
      if (preview.recordings === 0) box.append(button(doc, 'Close', () => ((preview = null), render())));
      else {
        box.append(el(doc, 'p', 'muted', 'Download anything you want to keep first. This cannot be undone.'));
        const go = button(doc, 'Delete permanently', () => void deletePermanently(), 'danger');
        go.disabled = busy;
        box.append(button(doc, 'Keep them', () => ((preview = null), render())), go);
      }
      row.controls.append(box);
    }
    if (confirmAll) {
      const box = el(doc, 'div', 'setting-confirm');
      box.setAttribute('role', 'alertdialog');
      box.append(
        el(doc, 'p', 'setting-question', 'Delete every recording and transcript?'),
        el(doc, 'p', 'muted', 'Deletes saved recordings, raw and polished transcripts, attempt history and captured mode context from this Velloran Sorvane installation. Exports, backups, clipboard copies and what providers already received are not erased. Download anything you want to keep first. This cannot be undone.'),
        button(doc, 'Keep history', () => ((confirmAll = false), render())),
        button(doc, 'Delete permanently', () => void deleteEverything(), 'danger'),
      );
      row.controls.append(box);
    }
    if (failure) row.controls.append(message(doc, failure, 'error'));
    if (retryClear) row.controls.append(button(doc, 'Retry', () => void retryClear?.()));
    if (action) row.controls.append(message(doc, action));
    free.append(row.row);
    const all = settingRow(doc, 'Delete all audio and transcripts', 'Choose “Audio and transcripts” and “Every dictation” above.');
    free.append(all.row);
    root.append(free);

    // ---- where things live
    const where = group(doc, 'Where your data goes');
    where.append(
      settingRow(doc, 'On this PC', `Recordings, transcripts, history and models stay on this computer${status ? '' : ''}.`).row,
      settingRow(doc, 'Cloud providers', 'Only what you choose to send: the audio or text of a dictation that uses a cloud model.').row,
      settingRow(doc, 'Your account', 'Only when you are signed in and sync is on.').row,
    );
    root.append(where);
    const folder = group(doc, 'Where your recordings live');
    const folderRow = settingRow(doc, 'Data folder', 'A folder owned by your user account, outside the installation directory. The application does not encrypt it and uninstalling does not remove it.');
    if (location) folderRow.controls.append(el(doc, 'code', 'setting-path', location));
    if (locationError) folderRow.controls.append(message(doc, locationError, 'error'));
    folderRow.controls.append(
      button(doc, 'Open folder', () =>
        void shell.invoke('open_data_folder').then(
          () => ((locationError = ''), render()),
          () => ((locationError = 'The folder could not be opened.'), render()),
        ),
      ),
    );
    folder.append(folderRow.row);
    root.append(folder);
    const keys = group(doc, 'Provider keys');
    keys.append(settingRow(doc, 'Provider keys', 'Sealed with a key the system keyring keeps, for your user account only. Keys are never sent to this window, and no HTTP route can write one.').row);
    root.append(keys);
    const copies = group(doc, 'Copies outside Velloran Sorvane');
    copies.append(
      settingRow(doc, 'Account sync', 'Account sync stores transcript text, settings and the dictionary in the account’s cloud document store. The service can read them; they are not end-to-end encrypted.').row,
      settingRow(doc, 'Clipboard, exports and backups', 'Text you copy, export or back up lives wherever you put it, outside this application’s control.').row,
      settingRow(doc, 'Providers and updates', 'Cloud providers receive what a dictation sends them; update checks reach the update server.').row,
    );
    root.append(copies);
    const security = group(doc, 'Security reports');
    security.append(
      settingRow(doc, 'Report a suspected vulnerability privately', 'Report privately to the maker’s security contact with the version, platform and steps. Use invented text or synthetic audio, never keys, recordings or transcripts.').row,
    );
    root.append(security);
  };

  render();
  void readStatus();
  void readLimit();
  void shell.invoke<{ root?: string }>('data_location').then(
    (answer) => ((location = answer?.root ?? ''), render()),
    () => ((locationError = 'The storage location could not be read.'), render()),
  );
  return () => {
    disposed = true;
    root.remove();
  };
}
