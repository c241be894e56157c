// General: languages, the cleanup pass, motion and how the application runs.
import { apiRequest } from '../clients/api';
import { presetById } from '../frame/presets';
import { providerName } from '../frame/reads';
import type { SetupDocument } from '../guide/setup';
import { button, el } from '../ui/dom';
import type { SectionContext } from './section';
import { readSystem, saveSystem, type SystemSettings } from './system';
import { failureText, frameSetup, group, message, select, settingRow, toggle } from './ui';

const CLEANUP_FAILED = 'Cleanup providers could not be loaded. Original transcripts are unaffected.';

interface CleanupChoice {
  selection: { provider: string; model: string };
  configured: boolean;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function readChoices(value: unknown): CleanupChoice[] {
  const list = Array.isArray(value) ? value : Array.isArray(record(value)?.providers) ? (record(value)!.providers as unknown[]) : [];
  return list.flatMap((item) => {
    const entry = record(item);
    const selection = record(entry?.selection);
    if (typeof selection?.provider !== 'string' || typeof selection.model !== 'string') return [];
    return [{ selection: { provider: selection.provider, model: selection.model }, configured: entry?.configured === true }];
  });
}

export function mountGeneral(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const { context } = ctx;
  const shell = context.clients.host;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let system: SystemSettings | null = null;
  let systemError = '';
  let choices: CleanupChoice[] | null = null;
  let choicesError = '';
  let guideError = '';
  let saveError = '';
  let disposed = false;

  const transcription = () => (context.state().settings.transcription ?? {}) as Record<string, unknown>;
  const saveTranscription = async (change: Record<string, unknown>) => {
    const settings = context.state().settings;
    saveError = (await context.saveSettings({ ...settings, transcription: { ...transcription(), ...change } })) ?? '';
    render();
  };

  const render = () => {
    if (disposed) return;
    root.replaceChildren();
    const state = context.state();
    const setup = frameSetup(context);
    const t = transcription();
    const model = setup?.selection.kind === 'local' ? setup.models.find((m) => m.id === setup.selection.model) : null;

    const language = group(doc, 'Language', state.capabilityMessage || (setup?.selection.kind === 'cloud' ? 'Cloud inference.' : ''));
    const speech = settingRow(doc, 'Speech language', presetById(t.input_language)?.label ?? String(t.input_language ?? 'English'));
    speech.controls.append(button(doc, 'Change in Speech engine', () => ctx.openSection('engine')));
    language.append(speech.row);
    const output = settingRow(doc, 'Output');
    const targets = model?.input_languages ?? ['en', 'he'];
    const out = record(t.output_language);
    const value = out?.mode === 'translate' ? `translate-${String(out.target ?? '')}` : 'preserve';
    output.controls.append(
      select(
        doc,
        'Output',
        [
          { value: 'preserve', label: 'Preserve spoken language' },
          { value: 'translate-en', label: `Translate to English${targets.includes('en') ? '' : ' (unavailable for this model)'}`, disabled: !targets.includes('en') },
          { value: 'translate-he', label: `Translate to Hebrew${targets.includes('he') ? '' : ' (unavailable for this model)'}`, disabled: !targets.includes('he') },
        ],
        value,
        (next) => void saveTranscription({ output_language: next === 'preserve' ? { mode: 'preserve' } : { mode: 'translate', target: next.slice('translate-'.length) } }),
      ),
    );
    language.append(output.row);
    const ui = settingRow(doc, 'Interface language', 'Interface text is not translated yet, so the labels stay in English while the layout mirrors.');
    ui.controls.append(
      select(doc, 'Interface language', [{ value: 'en', label: 'English' }, { value: 'he', label: 'עברית' }], state.settings.ui_language === 'he' ? 'he' : 'en', (next) => {
        void context.saveSettings({ ...context.state().settings, ui_language: next }).then((error) => ((saveError = error ?? ''), render()));
      }),
    );
    language.append(ui.row);
    if (saveError) language.append(message(doc, saveError, 'error'));
    root.append(language);

    const cleanup = group(doc, 'Transcript cleanup');
    const pass = settingRow(doc, 'Cleanup pass');
    const policy = record(t.cleanup);
    const currentSelection = record(policy?.selection);
    const currentKey = policy?.mode === 'enabled' && currentSelection ? `${currentSelection.provider}/${currentSelection.model}` : 'off';
    if (choices) {
      const options = [{ value: 'off', label: 'Off' }, ...choices.map((c) => ({ value: `${c.selection.provider}/${c.selection.model}`, label: `${c.selection.model} · ${providerName(c.selection.provider)}${c.configured ? '' : ' · key needed'}` }))];
      if (currentKey !== 'off' && !options.some((o) => o.value === currentKey)) options.push({ value: currentKey, label: `${String(currentSelection?.model)} · unavailable` });
      pass.controls.append(
        select(doc, 'Cleanup pass', options, currentKey, (next) => {
          const choice = choices!.find((c) => `${c.selection.provider}/${c.selection.model}` === next);
          void saveTranscription({ cleanup: choice ? { mode: 'enabled', selection: choice.selection } : { mode: 'off' } });
        }),
      );
    }
    if (choicesError) pass.controls.append(message(doc, choicesError, 'error'));
    cleanup.append(pass.row);
    if (currentKey !== 'off' && currentSelection) {
      const provider = String(currentSelection.provider);
      const configured = setup?.cloud.find((p) => p.provider === provider);
      const hasKey = configured && (configured.credential === 'environment' || configured.credential === 'protected_store');
      const key = settingRow(doc, 'Provider key', hasKey ? 'Cleanup uses the same provider keys as transcription and text processing.' : `${providerName(provider)} has no key yet, so cleanup cannot run. Add it in API keys.`);
      key.controls.append(button(doc, hasKey ? 'Manage API keys' : `Add ${providerName(provider)} key…`, () => ctx.openSection('keys', provider)));
      cleanup.append(key.row);
    }
    root.append(cleanup);

    const motion = group(doc, 'Motion');
    const animations = settingRow(doc, 'Animations');
    const prefs = state.preferences;
    animations.controls.append(
      select(doc, 'Animations', [{ value: 'full', label: 'Full' }, { value: 'reduced', label: 'Reduced' }], prefs?.reduced_motion === true ? 'reduced' : 'full', (next) => {
        if (prefs) void context.savePreferences({ ...context.state().preferences, reduced_motion: next === 'reduced' });
      }),
    );
    motion.append(animations.row);
    root.append(motion);

    const app = group(doc, 'Application');
    const closing = settingRow(doc, 'Closing the window keeps Velloran Sorvane running', 'Velloran Sorvane stays in the tray; quit it from there or below.');
    closing.controls.append(toggle(doc, 'Closing the window keeps Velloran Sorvane running', true, () => undefined, true));
    const login = settingRow(doc, 'Launch Velloran Sorvane at login', 'Starts Velloran Sorvane hidden in the tray when you log in.');
    login.controls.append(
      toggle(doc, 'Launch Velloran Sorvane at login', system?.launch_at_login === true, (value) =>
        void saveSystem(shell, 'launch_at_login', value).then(
          (next) => ((system = next), (systemError = ''), render()),
          (error) => ((systemError = failureText(error, '')), render()),
        ), system === null),
    );
    if (systemError) login.controls.append(message(doc, systemError, 'error'));
    const guide = settingRow(doc, 'Run the setup guide again');
    guide.controls.append(button(doc, 'Run the setup guide', () => void ctx.replayGuide().catch(() => ((guideError = 'The setup guide could not be reopened.'), render()))));
    if (guideError) guide.controls.append(message(doc, guideError, 'error'));
    const quit = settingRow(doc, 'Quit Velloran Sorvane', 'Drains any recording in progress and saves it before exiting. The tray menu does the same thing.');
    quit.controls.append(button(doc, 'Quit', () => void ctx.quit().catch(() => undefined)));
    app.append(closing.row, login.row, guide.row, quit.row);
    root.append(app);
  };

  const readSystemNow = () =>
    readSystem(shell).then(
      (value) => ((system = value), (systemError = ''), render()),
      (error) => ((systemError = failureText(error, '')), render()),
    );
  const onFocus = () => void readSystemNow();
  ctx.win.addEventListener('focus', onFocus);
  const stop = context.subscribe(() => render());
  render();
  void readSystemNow();
  void apiRequest<unknown>(context.clients.fetch, '/api/v1/cleanup/providers').then(
    (value) => ((choices = readChoices(value)), render()),
    () => ((choicesError = CLEANUP_FAILED), render()),
  );
  return () => {
    disposed = true;
    stop();
    ctx.win.removeEventListener('focus', onFocus);
    root.remove();
  };
}
