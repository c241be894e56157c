// Microphone & sound: the microphone selector (read every 2 s while shown, as the guide does) and
// the two sound settings of the shell.
import { microphoneSelector, readMicrophones, startMicrophonePoller, type MicrophoneList } from '../guide/microphones';
import { el } from '../ui/dom';
import { sectionFacts } from './nav-lines';
import type { SectionContext } from './section';
import { readSystem, saveSystem, type SystemKey, type SystemSettings } from './system';
import { failureText, group, message, select, settingRow, toggle } from './ui';

export function mountMicrophone(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const shell = ctx.context.clients.host;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let list: MicrophoneList | null = null;
  let listError = '';
  let system: SystemSettings | null = null;
  let systemError = '';
  let disposed = false;

  const render = () => {
    if (disposed) return;
    root.replaceChildren();
    const mic = group(doc, 'Microphone');
    const row = settingRow(doc, 'Microphone device');
    if (list) {
      const model = microphoneSelector(list);
      row.controls.append(
        select(doc, 'Microphone device', model.options, model.value, (deviceId) =>
          void shell.invoke('select_microphone', { deviceId: deviceId === '' ? null : deviceId }).then(
            () => poller.refresh(),
            (error) => ((listError = failureText(error, 'The microphone could not be selected.')), render()),
          ),
        ),
      );
      if (model.warning) row.controls.append(message(doc, model.warning, 'error'));
    } else row.controls.append(el(doc, 'p', 'muted', 'Reading microphones…'));
    if (listError) row.controls.append(message(doc, listError, 'error'));
    mic.append(row.row);
    root.append(mic);

    const sound = group(doc, 'Sound');
    const save = (key: SystemKey, value: boolean) =>
      void saveSystem(shell, key, value).then(
        (next) => ((system = next), (systemError = ''), (sectionFacts.sounds = next.sounds), render()),
        (error) => ((systemError = failureText(error, '')), render()),
      );
    const sounds = settingRow(doc, 'Dictation and notification sounds', 'Plays a short cue when recording starts and stops.');
    sounds.controls.append(toggle(doc, 'Dictation and notification sounds', system?.sounds === true, (v) => save('sounds', v), system === null));
    const duck = settingRow(doc, 'Reduce other audio while dictating', 'Lowers other applications to 20% of their current volume while recording, then restores them. Your manual volume changes are preserved.');
    duck.controls.append(toggle(doc, 'Reduce other audio while dictating', system?.duck_audio === true, (v) => save('duck_audio', v), system === null));
    sound.append(sounds.row, duck.row);
    if (systemError) sound.append(message(doc, systemError, 'error'));
    root.append(sound);
  };

  const poller = startMicrophonePoller({
    read: async () => readMicrophones(await shell.invoke<unknown>('list_microphones')),
    onList: (next) => {
      list = next;
      listError = '';
      sectionFacts.microphone = next.selected_id ? (next.devices.find((d) => d.id === next.selected_id)?.label ?? null) : null;
      render();
    },
    onError: (error) => {
      listError = failureText(error, 'The microphones could not be listed.');
      render();
    },
    setTimer: (run, ms) => ctx.win.setTimeout(run, ms),
    clearTimer: (handle) => ctx.win.clearTimeout(handle as number),
    onFocus: (run) => {
      ctx.win.addEventListener('focus', run);
      return () => ctx.win.removeEventListener('focus', run);
    },
  });
  const readNow = () =>
    readSystem(shell).then(
      (value) => ((system = value), (systemError = ''), (sectionFacts.sounds = value.sounds), render()),
      (error) => ((systemError = failureText(error, '')), render()),
    );
  const onFocus = () => void readNow();
  ctx.win.addEventListener('focus', onFocus);
  render();
  void readNow();
  return () => {
    disposed = true;
    poller.stop();
    ctx.win.removeEventListener('focus', onFocus);
    root.remove();
  };
}
