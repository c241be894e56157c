// Floating panel: when it shows, where, its size and colours, and the saved-audio reminders. The
// slider and the colour pickers save 150 ms after the last change; the rest saves at once.
import { shellTheme } from '../frame/themes';
import { el } from '../ui/dom';
import { previewDriver, type PreviewDriver } from './panel-preview';
import type { SectionContext } from './section';
import { group, select, settingRow, toggle } from './ui';

export const PANEL_SAVE_MS = 150;
const PRESET_COLOURS: Record<string, { background: string; wave: string } | null> = {
  theme: null,
  'white-on-black': { background: '#000000', wave: '#ffffff' },
  'black-on-white': { background: '#ffffff', wave: '#000000' },
  dracula: { background: '#282a36', wave: '#bd93f9' },
};

export function clampScale(value: number): number {
  const stepped = Math.round(value / 0.05) * 0.05;
  return Math.min(2.5, Math.max(0.75, Number(stepped.toFixed(2))));
}

export function validColour(value: string): string | null {
  return /^#[0-9a-fA-F]{6}$/.test(value) ? value.toLowerCase() : null;
}

export function mountPanel(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const { context } = ctx;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let pending: Record<string, unknown> = {};
  let timer: number | null = null;
  const flush = () => {
    if (timer !== null) ctx.win.clearTimeout(timer);
    timer = null;
    const prefs = context.state().preferences;
    if (prefs && Object.keys(pending).length > 0) void context.savePreferences({ ...prefs, ...pending });
    pending = {};
  };
  const save = (change: Record<string, unknown>, later = false) => {
    pending = { ...pending, ...change };
    if (!later) return flush();
    if (timer !== null) ctx.win.clearTimeout(timer);
    timer = ctx.win.setTimeout(flush, PANEL_SAVE_MS);
  };

  // The preview stays one frame across renders; it is told each change of theme or preferences.
  const previewBox = el(doc, 'div', 'panel-preview');
  const frame = el(doc, 'iframe');
  frame.src = '/desktop-overlay.html?preview';
  frame.title = 'Floating panel preview';
  frame.setAttribute('aria-hidden', 'true');
  frame.tabIndex = -1;
  previewBox.append(frame, el(doc, 'p', 'muted', 'Actual size. A demonstration that repeats listening, transcribing and done; it does not use your microphone.'));
  let driver: PreviewDriver | null = null;
  let loaded = false;
  const tell = () => {
    if (!loaded || !driver) return;
    driver.post('tamble-theme', shellTheme(ctx.currentTheme()));
    driver.post('tamble-preferences', { ...(context.state().preferences ?? {}), ...pending });
  };
  host.insertBefore(previewBox, root);
  frame.addEventListener('load', () => {
    loaded = true;
    driver ??= previewDriver(frame, ctx.win, () => previewBox.isConnected && ({ ...(context.state().preferences ?? {}), ...pending }).visibility !== 'off');
    tell();
  });

  const render = () => {
    root.replaceChildren();
    const prefs = { ...(context.state().preferences ?? {}), ...pending };
    const off = prefs.visibility === 'off';
    const show = group(doc, 'Panel');
    const scaleNow = typeof prefs.scale === 'number' ? prefs.scale : 1;
    frame.width = String(Math.round(112 * scaleNow) + 24);
    frame.height = String(Math.round(44 * scaleNow) + 24);
    previewBox.hidden = off;
    tell();
    if (off) show.append(el(doc, 'p', 'muted', 'The panel is turned off.'));
    const when = settingRow(doc, 'When to show the panel');
    when.controls.append(select(doc, 'When to show the panel', [{ value: 'recording', label: 'While dictating' }, { value: 'always', label: 'Always on screen' }, { value: 'off', label: 'Never' }], String(prefs.visibility ?? 'recording'), (v) => save({ visibility: v })));
    const place = settingRow(doc, 'Placement', prefs.placement === 'remembered' ? 'Wherever you last dragged it' : '');
    const placeSelect = select(doc, 'Placement', [{ value: 'bottom', label: 'Bottom centre' }, { value: 'top', label: 'Top centre' }, { value: 'remembered', label: 'Where I dragged it' }], String(prefs.placement ?? 'bottom'), (v) => save({ placement: v }));
    placeSelect.disabled = off;
    place.controls.append(placeSelect);
    const size = settingRow(doc, 'Panel size');
    const scale = typeof prefs.scale === 'number' ? prefs.scale : 1;
    const slider = el(doc, 'input');
    slider.type = 'range';
    slider.min = '0.75';
    slider.max = '2.5';
    slider.step = '0.05';
    slider.value = String(scale);
    slider.disabled = off;
    slider.setAttribute('aria-label', 'Panel size');
    const shown = el(doc, 'span', undefined, `${Math.round(scale * 100)}%`);
    slider.addEventListener('input', () => {
      const value = clampScale(Number(slider.value));
      shown.textContent = `${Math.round(value * 100)}%`;
      save({ scale: value }, true);
    });
    size.controls.append(slider, shown);
    const colours = settingRow(doc, 'Colours');
    const current = prefs.panel_colors as { background?: string; wave?: string } | null | undefined;
    const preset = !current ? 'theme' : (Object.entries(PRESET_COLOURS).find(([, v]) => v && v.background === current.background && v.wave === current.wave)?.[0] ?? 'custom');
    const colourSelect = select(doc, 'Colours', [{ value: 'theme', label: 'Match theme' }, { value: 'white-on-black', label: 'White on black' }, { value: 'black-on-white', label: 'Black on white' }, { value: 'dracula', label: 'Dracula' }, { value: 'custom', label: 'Custom' }], preset, (v) =>
      save({ panel_colors: v === 'custom' ? { background: current?.background ?? '#08090b', wave: current?.wave ?? '#f5f5f6' } : PRESET_COLOURS[v] ?? null }),
    );
    colourSelect.disabled = off;
    colours.controls.append(colourSelect);
    if (preset === 'custom')
      for (const [key, label] of [['background', 'Background'], ['wave', 'Voice animation']] as const) {
        const picker = el(doc, 'input');
        picker.type = 'color';
        picker.value = current?.[key] ?? '#000000';
        picker.disabled = off;
        picker.setAttribute('aria-label', label);
        picker.addEventListener('input', () => {
          const value = validColour(picker.value);
          if (value) save({ panel_colors: { ...(current ?? {}), ...((pending.panel_colors as object) ?? {}), [key]: value } }, true);
        });
        colours.controls.append(picker);
      }
    const dismiss = settingRow(doc, 'Dismiss saved-audio reminders automatically');
    dismiss.controls.append(toggle(doc, 'Dismiss saved-audio reminders automatically', prefs.auto_dismiss === true, (v) => save({ auto_dismiss: v }), off));
    const duration = settingRow(doc, 'Saved-audio reminder duration');
    const ms = el(doc, 'input');
    ms.type = 'number';
    ms.min = '300';
    ms.max = '60000';
    ms.step = '100';
    ms.value = String(prefs.completion_hold_ms ?? 3000);
    ms.disabled = off || prefs.auto_dismiss !== true;
    ms.setAttribute('aria-label', 'Saved-audio reminder duration in ms');
    ms.addEventListener('change', () => save({ completion_hold_ms: Math.min(60000, Math.max(300, Math.round(Number(ms.value) / 100) * 100 || 3000)) }));
    duration.controls.append(ms, el(doc, 'span', undefined, ' ms'));
    show.append(when.row, place.row, size.row, colours.row, dismiss.row, duration.row);
    root.append(show);
    const tells = group(doc, 'What the panel tells you');
    for (const [title, text] of [
      ['Opening', 'The microphone is starting. Start talking in a moment.'],
      ['Listening', 'Bars move with your voice; a dashed line means no level is coming in.'],
      ['Working', 'Transcribing, then polishing. You can start the next dictation.'],
      ['Pasted', 'A tick, then the panel goes away.'],
      ['Saved', 'Kept without text. Transcribe it from Home when a model is ready.'],
      ['Failed', 'Your audio is kept. Hover the panel for Retry.'],
      ['One more', 'The badge counts dictations still finishing behind this one.'],
    ])
      tells.append(settingRow(doc, title, text).row);
    root.append(tells);
  };
  const stop = context.subscribe(() => {
    if (timer === null) render();
  });
  render();
  return () => {
    flush();
    stop();
    driver?.stop();
    previewBox.remove();
    root.remove();
  };
}
