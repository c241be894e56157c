// Modes: the default recording mode and each mode's text model, fallback, writing style, limits,
// check and instructions, kept as a draft and saved together with `modes_save`.
import { apiRequest, jsonRequest } from '../clients/api';
import { MODE_SHORTCUT_OPTIONS, openShortcutDialog } from '../shortcuts/dialog';
import { openCustomModels } from './custom-models';
import { displayShortcut } from '../shortcuts/rules';
import { button, el, saveBlob, windowUrls } from '../ui/dom';
import { CHECK_SAMPLE, checkProfile, medianOf, scoreResult, type Score, duplicateProfile, TRY_SAMPLE, MAX_PROFILES, canonicalJson, effectiveWaitMs, fallbackWaitMs, importProfiles, IMPORTED, isDirty, polishTimeoutMs, readModeSettings, type ModeSettings, type Profile } from './modes-model';
import { sectionFacts } from './nav-lines';
import type { SectionContext } from './section';
import { failureText, group, message, select, settingRow, toggle } from './ui';

interface Choice {
  key: string;
  label: string;
  selection: { provider: string; model: string };
  local: boolean;
  configured: boolean;
}

function readChoices(value: unknown): Choice[] {
  const list = Array.isArray(value) ? value : Array.isArray((value as { choices?: unknown })?.choices) ? (value as { choices: unknown[] }).choices : [];
  return list.flatMap((item) => {
    const c = item as { selection?: { provider?: string; model?: string }; execution_location?: string; configured?: boolean; custom?: unknown };
    if (!c?.selection?.provider || !c.selection.model) return [];
    const local = c.execution_location === 'local' || c.selection.provider === 'local';
    const where = local ? '· local' : c.selection.provider === 'openrouter' ? '· OpenRouter' : '· cloud';
    const tail = c.custom ? ' · custom' : c.configured ? '' : local ? ' · download needed' : ' · key needed';
    return [{ key: `${c.selection.provider}/${c.selection.model}`, label: `${c.selection.model} ${where}${tail}`, selection: { provider: c.selection.provider, model: c.selection.model }, local, configured: c.configured === true }];
  });
}

const keyOf = (value: unknown) => {
  const s = value as { provider?: string; model?: string } | null;
  return s?.provider && s.model ? `${s.provider}/${s.model}` : '';
};

export function mountModes(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const { context } = ctx;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let saved: ModeSettings | null = null;
  let draft: ModeSettings | null = null;
  let readError = '';
  let choices: Choice[] = [];
  let editing: string | null = null;
  let status = '';
  let saveError = '';
  let saving = false;
  let disposed = false;
  let timer: number | null = null;
  let defaults: Profile[] = [];
  const checks = new Map<string, string>();
  let sample = TRY_SAMPLE;
  let selected = '';
  let tried: { input: string; text: string; ms: number | null; shape: string } | null = null;
  let tryError = '';
  let compareCount = 5;
  const compareTicked = new Set<string>(['draft']);
  let compareRows: Array<{ version: string; name: string; times: number[]; scores: Score[] }> | null = null;
  let compareProgress = '';

  ctx.modes.set({ dirty: () => !!draft && !!saved && isDirty(draft, saved), saving: () => saving });

  const read = async () => {
    try {
      saved = readModeSettings(await apiRequest<unknown>(context.clients.fetch, '/api/v1/modes'));
      draft = structuredClone(saved);
      readError = '';
    } catch (error) {
      readError = failureText(error, 'The modes could not be read.');
    }
    render();
  };
  const readChoicesLoop = async () => {
    try {
      choices = readChoices(await apiRequest<unknown>(context.clients.fetch, '/api/v1/modes/providers'));
    } catch {
      // The last list stays.
    }
    if (disposed) return;
    if (!root.contains(doc.activeElement)) render();
    timer = ctx.win.setTimeout(() => void readChoicesLoop(), 3000);
  };

  // The custom models dialog; once it closes the text-model choices are read again at once.
  let closeCustom: (() => void) | null = null;
  const openCustom = () => {
    closeCustom ??= openCustomModels(host, context, () => {
      closeCustom = null;
      if (disposed) return;
      if (timer !== null) ctx.win.clearTimeout(timer);
      timer = null;
      void readChoicesLoop();
    });
  };

  const change = (id: string, patch: Record<string, unknown>) => {
    if (!draft) return;
    draft = { ...draft, profiles: draft.profiles.map((p) => (p.id === id ? ({ ...p, ...patch } as Profile) : p)) };
    status = '';
    render();
  };
  const ready = (profile: Profile | undefined) => !!profile && (profile.kind === 'regular' || choices.some((c) => c.key === keyOf(profile.text_model) && c.configured));

  const save = async () => {
    if (!draft) return;
    saving = true;
    render();
    try {
      const answer = await context.clients.host.invoke<unknown>('modes_save', { settings: draft });
      saved = readModeSettings(answer ?? draft);
      draft = structuredClone(saved);
      saveError = '';
      status = `Saved. ${saved.profiles.find((p) => p.id === saved!.active)?.name ?? ''} is your default recording mode.`;
    } catch (error) {
      saveError = failureText(error, 'Mode changes could not be saved.');
    }
    saving = false;
    render();
  };

  const check = async (profile: Profile, role: 'primary' | 'fallback') => {
    const model = role === 'primary' ? profile.text_model : profile.fallback_model;
    const label = role === 'primary' ? 'Primary' : 'Fallback';
    const name = (model as { model?: string } | null)?.model ?? '';
    try {
      await apiRequest<unknown>(context.clients.fetch, '/api/v1/modes/preview', jsonRequest('POST', { profile: checkProfile(defaults, model), text: CHECK_SAMPLE, context: {}, job_id: null }));
      checks.set(`${profile.id}/${role}`, `${label} sample succeeded with ${name}.`);
    } catch (error) {
      checks.set(`${profile.id}/${role}`, `${label} check failed: ${failureText(error, 'no answer')}`);
    }
    render();
  };
  const tryMode = async (profile: Profile) => {
    tryError = '';
    try {
      const answer = await apiRequest<{ input_text?: string; text?: string; diagnostics?: { processing_ms?: number } }>(
        context.clients.fetch,
        '/api/v1/modes/preview',
        jsonRequest('POST', { profile, text: sample, context: { application: null, clipboard: null, selected_text: selected || null }, job_id: null }),
      );
      tried = { input: answer.input_text ?? sample, text: answer.text ?? '', ms: answer.diagnostics?.processing_ms ?? null, shape: canonicalJson({ active: '', profiles: [profile] }) + sample + selected };
    } catch (error) {
      tryError = failureText(error, 'The preview failed.');
    }
    render();
  };

  // Each ticked version over the newest successful transcripts, two previews at a time.
  const compare = async (profile: Profile) => {
    const samples = context.clients.jobs
      .list()
      .flatMap((attempt) => (attempt.job?.status.state === 'succeeded' && typeof attempt.job.status.result?.transcript?.raw_text === 'string' ? [{ id: attempt.job.id, at: attempt.job.updated_at_ms, text: attempt.job.status.result.transcript.raw_text as string }] : []))
      .sort((a, b) => b.at - a.at)
      .slice(0, compareCount);
    const versions = [
      { version: 'draft', name: 'Current draft', instructions: profile.instructions, formatting: profile.formatting, fast_processing: profile.fast_processing },
      ...((profile.prompt_versions as Array<Record<string, unknown>> | undefined) ?? []).map((v) => ({ version: String(v.id), name: String(v.name), instructions: v.instructions, formatting: v.formatting ?? profile.formatting, fast_processing: v.fast_processing ?? profile.fast_processing })),
    ].filter((v) => compareTicked.has(v.version));
    const rows = versions.map((v) => ({ version: v.version, name: v.name, times: [] as number[], scores: [] as Score[] }));
    const work = versions.flatMap((v, i) => samples.map((sample) => ({ v, row: rows[i]!, sample })));
    let done = 0;
    compareRows = rows;
    compareProgress = `Running… 0 of ${work.length}`;
    render();
    let next = 0;
    const runner = async () => {
      while (next < work.length && !disposed) {
        const { v, row, sample } = work[next++]!;
        try {
          const answer = await apiRequest<{ input_text?: string; text?: string; diagnostics?: { processing_ms?: number } }>(
            context.clients.fetch,
            '/api/v1/modes/preview',
            jsonRequest('POST', { profile: { ...profile, instructions: v.instructions, formatting: v.formatting, fast_processing: v.fast_processing, process_while_speaking: false }, text: sample.text, context: {}, job_id: sample.id }),
          );
          if (typeof answer.diagnostics?.processing_ms === 'number') row.times.push(answer.diagnostics.processing_ms);
          row.scores.push(scoreResult(answer.input_text ?? sample.text, answer.text ?? ''));
        } catch {
          // A failed preview leaves its sample out of that version's figures.
        }
        done += 1;
        compareProgress = `Running… ${done} of ${work.length}`;
        render();
      }
    };
    await Promise.all([runner(), runner()]);
    compareProgress = samples.length === 0 ? 'No completed transcripts are available yet.' : '';
    render();
  };

  const render = () => {
    if (disposed) return;
    root.replaceChildren();
    if (readError) {
      root.append(el(doc, 'h3', undefined, 'Dictation modes could not be loaded'), message(doc, readError, 'error'), el(doc, 'p', 'muted', 'Your recordings and transcripts are retained.'));
      return;
    }
    if (!draft || !saved) {
      root.append(el(doc, 'p', 'muted', 'Loading…'));
      return;
    }
    const d = draft;
    const active = d.profiles.find((p) => p.id === d.active);
    sectionFacts.defaultMode = saved.profiles.find((p) => p.id === saved!.active)?.name ?? null;
    const profile = d.profiles.find((p) => p.id === editing) ?? active ?? d.profiles[0];
    const top = group(doc, 'Modes');
    const def = settingRow(doc, 'Default recording mode', d.active === saved.active ? 'Used by the main recording shortcut.' : `Will switch to ${active?.name ?? ''} when you save.`);
    def.controls.append(select(doc, 'Default recording mode', d.profiles.map((p) => ({ value: p.id, label: p.name })), d.active, (v) => ((draft = { ...d, active: v }), render())));
    top.append(def.row);
    const cards = el(doc, 'div', 'mode-cards');
    for (const p of d.profiles) {
      const card = button(doc, p.name, () => ((editing = p.id), render()), 'mode-card');
      card.setAttribute('aria-pressed', String(p.id === profile?.id));
      const description = p.kind === 'regular' ? 'Your words, with your dictionary’s fixes' : p.kind === 'command' ? 'An instruction for the selected text' : 'Punctuation and flow';
      const modelLabel = choices.find((c) => c.key === keyOf(p.text_model))?.selection.model;
      card.append(el(doc, 'span', 'muted', ` ${description}${modelLabel && p.kind !== 'regular' ? ` · ${modelLabel}` : ''}`));
      cards.append(card);
    }
    top.append(cards);
    root.append(top);

    if (profile) {
      const edit = group(doc, profile.name);
      if (profile.kind === 'regular') {
        edit.append(el(doc, 'p', 'muted', 'Regular keeps your dictation with vocabulary corrections and exact snippets. Choose Super for polished writing, or Command to edit selected text with a spoken instruction.'));
      } else {
        const model = settingRow(doc, 'Text model');
        const current = keyOf(profile.text_model);
        const options = choices.map((c) => ({ value: c.key, label: c.label }));
        if (current && !options.some((o) => o.value === current)) options.push({ value: current, label: `${current.split('/')[1]} · unavailable` });
        if (!current) options.unshift({ value: '', label: 'Choose a text model' });
        model.controls.append(select(doc, 'Text model', options, current, (v) => change(profile.id, { text_model: choices.find((c) => c.key === v)?.selection ?? null })), button(doc, 'Manage custom models', () => openCustom()), button(doc, 'Manage models', () => ctx.openSection('text')));
        const fallback = settingRow(doc, 'Fallback model', 'Starts at once when the text model fails, or once the text model is clearly slower than usual (twice its typical time over recent dictations, and not before the wait below). The first valid answer is used. With a shared provider, account limits can affect both.');
        fallback.controls.append(
          select(doc, 'Fallback model', [{ value: '', label: 'No fallback' }, ...choices.filter((c) => !c.local).map((c) => ({ value: c.key, label: c.label }))], keyOf(profile.fallback_model), (v) => change(profile.id, { fallback_model: choices.find((c) => c.key === v)?.selection ?? null })),
        );
        const wait = settingRow(doc, 'Wait before the fallback');
        const waitInput = el(doc, 'input');
        waitInput.type = 'number';
        waitInput.step = '0.25';
        waitInput.setAttribute('aria-label', 'Wait before the fallback in seconds');
        waitInput.value = String((profile.fallback_after_ms as number) / 1000);
        waitInput.addEventListener('change', () => change(profile.id, { fallback_after_ms: fallbackWaitMs(Number(waitInput.value)) }));
        wait.controls.append(waitInput, el(doc, 'span', undefined, ' s'));
        edit.append(model.row, fallback.row, wait.row);
        if (profile.kind === 'super') {
          const max = settingRow(doc, 'Maximum polishing wait', `Effective wait: ${(effectiveWaitMs(profile) / 1000).toFixed(2)} s`);
          const maxInput = el(doc, 'input');
          maxInput.type = 'number';
          maxInput.min = '1';
          maxInput.max = '30';
          maxInput.step = '0.25';
          maxInput.setAttribute('aria-label', 'Maximum polishing wait in seconds');
          maxInput.value = String((profile.polish_timeout_ms as number) / 1000);
          maxInput.addEventListener('change', () => change(profile.id, { polish_timeout_ms: polishTimeoutMs(Number(maxInput.value)) }));
          max.controls.append(maxInput, el(doc, 'span', undefined, ' s'));
          const checks: Record<string, string> = {
            strict: 'Refuses any answer that drops or changes a number, date, negation, hedge such as “maybe”, or the speaker. A refused answer goes to the backup, then your original transcript.',
            balanced: 'Refuses answers that change numbers, dates or names, lose or move a negation, or answer instead of rewriting. Dropping “maybe” or rewording a negation is allowed.',
            off: 'Uses whatever the model returns, as long as it keeps your languages. Check consequential text yourself: numbers and negations are not verified.',
          };
          const check = settingRow(doc, 'Polish check', checks[String(profile.polish_check)] ?? '');
          check.controls.append(select(doc, 'Polish check', [{ value: 'strict', label: 'Strict' }, { value: 'balanced', label: 'Balanced' }, { value: 'off', label: 'Off' }], String(profile.polish_check), (v) => change(profile.id, { polish_check: v })));
          const formatting = profile.formatting as Record<string, unknown>;
          const style = settingRow(doc, 'Rewrite strength');
          style.controls.append(
            select(doc, 'Rewrite strength', [{ value: 'light', label: 'Light' }, { value: 'polished', label: 'Polished' }, { value: 'concise', label: 'Concise' }], String(formatting.rewrite), (v) => change(profile.id, { formatting: { ...formatting, rewrite: v } })),
            select(doc, 'Layout', [{ value: 'automatic', label: 'Natural paragraphs' }, { value: 'single_line', label: 'One line' }], String(formatting.layout), (v) => change(profile.id, { formatting: { ...formatting, layout: v, ...(v === 'single_line' ? { lists: false } : {}) } })),
          );
          for (const [key, label] of [['remove_fillers', 'Remove fillers and false starts'], ['self_corrections', 'Resolve spoken corrections'], ['lists', 'Format lists automatically'], ['spoken_punctuation', 'Recognize spoken punctuation']] as const) {
            const wrap = el(doc, 'label', 'setting-inline', ` ${label}`);
            wrap.prepend(toggle(doc, label, formatting[key] === true, (v) => change(profile.id, { formatting: { ...formatting, [key]: v } }), key === 'lists' && formatting.layout === 'single_line'));
            style.controls.append(wrap);
          }
          edit.append(max.row, check.row, style.row);
        }
        const instructions = settingRow(doc, 'Instructions');
        const area = el(doc, 'textarea');
        area.maxLength = 16384;
        area.value = String(profile.instructions ?? '');
        area.setAttribute('aria-label', 'Instructions');
        area.addEventListener('change', () => change(profile.id, { instructions: area.value }));
        instructions.controls.append(area);
        const speed = settingRow(doc, 'Model speed');
        speed.controls.append(select(doc, 'Model speed', [{ value: 'fast', label: 'Fast' }, { value: 'balanced', label: 'Balanced' }], profile.fast_processing === false ? 'balanced' : 'fast', (v) => change(profile.id, { fast_processing: v === 'fast' })));
        const checkRow = settingRow(doc, 'Model checks');
        checkRow.controls.append(button(doc, 'Check primary', () => void check(profile, 'primary')));
        if (profile.fallback_model) checkRow.controls.append(button(doc, 'Check fallback', () => void check(profile, 'fallback')));
        for (const role of ['primary', 'fallback']) {
          const text = checks.get(`${profile.id}/${role}`);
          if (text) checkRow.controls.append(message(doc, text, text.includes('failed') ? 'error' : 'note'));
        }
        edit.append(instructions.row, speed.row, checkRow.row);

        const trying = settingRow(doc, 'Try this mode');
        const area2 = el(doc, 'textarea');
        area2.maxLength = 20000;
        area2.value = sample;
        area2.setAttribute('aria-label', 'Sample transcript');
        area2.addEventListener('change', () => ((sample = area2.value), render()));
        trying.controls.append(area2);
        const context_ = profile.context as { selected_text?: boolean } | undefined;
        if (context_?.selected_text || profile.kind === 'command') {
          const sel = el(doc, 'input');
          sel.setAttribute('aria-label', 'Selected text');
          sel.placeholder = 'Selected text';
          sel.value = selected;
          sel.addEventListener('change', () => ((selected = sel.value), render()));
          trying.controls.append(sel);
        }
        const run = button(doc, 'Preview result', () => void tryMode(profile));
        run.disabled = profile.kind === 'command' && selected.trim() === '';
        trying.controls.append(run);
        if (tryError) trying.controls.append(message(doc, tryError, 'error'));
        if (tried) {
          trying.controls.append(el(doc, 'p', 'muted', `Original: ${tried.input}`), el(doc, 'p', undefined, `Result${tried.ms !== null ? ` (${(tried.ms / 1000).toFixed(1)} s)` : ''}: ${tried.text}`));
          if (tried.shape !== canonicalJson({ active: '', profiles: [profile] }) + sample + selected) trying.controls.append(message(doc, 'Settings or sample changed. Preview again to compare the current draft.'));
        }
        edit.append(trying.row);

        const comparing = settingRow(doc, 'Compare prompt versions');
        const versions = [{ id: 'draft', name: 'Current draft' }, ...((profile.prompt_versions as Array<{ id: string; name: string }> | undefined) ?? [])];
        for (const v of versions) {
          const label = el(doc, 'label', 'setting-inline', ` ${v.name}`);
          const box = el(doc, 'input');
          box.type = 'checkbox';
          box.checked = compareTicked.has(v.id);
          box.addEventListener('change', () => (box.checked ? compareTicked.add(v.id) : compareTicked.delete(v.id)));
          label.prepend(box);
          comparing.controls.append(label);
          if (v.id !== 'draft')
            comparing.controls.append(
              button(doc, 'Use this version', () => {
                const saved_ = (profile.prompt_versions as Array<Record<string, unknown>>).find((p) => p.id === v.id)!;
                change(profile.id, { instructions: saved_.instructions, formatting: saved_.formatting ?? profile.formatting, fast_processing: saved_.fast_processing ?? profile.fast_processing });
                status = `Using “${v.name}”. Save to apply it to ${profile.name}.`;
                render();
              }),
            );
        }
        comparing.controls.append(
          select(doc, 'Recent transcripts', [3, 5, 10, 20].map((n) => ({ value: String(n), label: `Last ${n}` })), String(compareCount), (v) => (compareCount = Number(v))),
        );
        const run2 = button(doc, 'Compare', () => void compare(profile));
        run2.disabled = !ready(profile) || compareProgress.startsWith('Running');
        comparing.controls.append(
          run2,
          button(doc, 'Save the current draft as a version', () => {
            const list = ((profile.prompt_versions as unknown[]) ?? []).slice(0, 9);
            change(profile.id, { prompt_versions: [...list, { id: ctx.win.crypto.randomUUID(), name: `Version ${list.length + 1}`, instructions: profile.instructions, formatting: profile.formatting, fast_processing: profile.fast_processing, created_at_ms: Date.now() }] });
          }),
        );
        if (compareProgress) comparing.controls.append(el(doc, 'p', 'muted', compareProgress));
        if (compareRows) {
          const table = el(doc, 'table', 'stat-table');
          const head = el(doc, 'tr');
          for (const h of ['Version', 'Typical', 'Words lost', 'Dropped', 'Fillers left']) head.append(el(doc, 'th', undefined, h));
          table.append(head);
          for (const row of compareRows) {
            const typical = medianOf(row.times);
            const lost = medianOf(row.scores.map((sc) => sc.lost));
            const dropped = row.scores.filter((sc) => sc.lostQuestion || sc.lostEnding).length + row.scores.filter((sc) => sc.changedLanguage).length;
            const line = el(doc, 'tr');
            for (const cell of [row.name, typical === null ? '—' : `${(typical / 1000).toFixed(1)} s`, lost === null ? '—' : `${(lost * 100).toFixed(1)}%`, String(dropped), String(row.scores.reduce((sum, sc) => sum + sc.leftovers, 0))])
              line.append(el(doc, 'td', undefined, cell));
            table.append(line);
          }
          comparing.controls.append(table);
        }
        edit.append(comparing.row);
      }
      const shortcut = settingRow(doc, 'Mode shortcut', typeof profile.shortcut === 'string' && profile.shortcut ? displayShortcut(profile.shortcut) : 'No shortcut');
      shortcut.controls.append(
        button(doc, 'Change…', async () => {
          const text = await openShortcutDialog(ctx.win as never, { title: `${profile.name} shortcut`, current: typeof profile.shortcut === 'string' ? profile.shortcut : '', ...MODE_SHORTCUT_OPTIONS });
          if (text !== null) change(profile.id, { shortcut: text });
        }),
      );
      if (profile.shortcut) shortcut.controls.append(button(doc, 'Remove shortcut', () => change(profile.id, { shortcut: null })));
      const duplicate = button(doc, 'Duplicate mode', () => {
        if (!draft || draft.profiles.length >= MAX_PROFILES) return;
        const copy = duplicateProfile(profile, ctx.win.crypto.randomUUID());
        draft = { ...draft, profiles: [...draft.profiles, copy] };
        editing = copy.id;
        render();
      });
      duplicate.disabled = d.profiles.length >= MAX_PROFILES;
      shortcut.controls.append(duplicate);
      edit.append(shortcut.row);
      root.append(edit);
    }

    const actions = group(doc, 'Save');
    const dirty = isDirty(d, saved);
    const saveButton = button(doc, 'Save changes', () => void save());
    saveButton.disabled = !dirty || saving || !ready(active);
    actions.append(saveButton, button(doc, 'Discard changes', () => ((draft = structuredClone(saved!)), (status = 'Changes discarded.'), render())));
    if (!ready(active)) actions.append(message(doc, `Choose a ready text model for ${active?.name ?? 'this mode'} before activating it.`));
    if (status) actions.append(message(doc, status));
    if (saveError) actions.append(message(doc, saveError, 'error'), button(doc, 'Reload and discard draft', () => void read()));
    actions.append(
      button(doc, 'Export modes', () => saveBlob(doc, windowUrls(doc), 'tamble-modes.json', new Blob([JSON.stringify({ api_version: '1', data: d }, null, 2)], { type: 'application/json' }))),
    );
    const file = el(doc, 'input');
    file.type = 'file';
    file.accept = 'application/json,.json';
    file.setAttribute('aria-label', 'Import as new profiles');
    file.addEventListener('change', async () => {
      const chosen = file.files?.[0];
      if (!chosen || !draft) return;
      const result = importProfiles(draft, await chosen.text(), chosen.size, () => ctx.win.crypto.randomUUID());
      if ('error' in result) status = result.error;
      else {
        draft = result.settings;
        status = IMPORTED;
      }
      render();
    });
    const importLabel = el(doc, 'label', 'setting-inline', 'Import as new profiles ');
    importLabel.append(file);
    actions.append(importLabel);
    root.append(actions);
  };

  render();
  void read();
  void readChoicesLoop();
  void apiRequest<unknown>(context.clients.fetch, '/api/v1/modes/defaults').then(
    (value) => (defaults = readModeSettings(value).profiles),
    () => undefined,
  );
  return () => {
    disposed = true;
    closeCustom?.();
    if (timer !== null) ctx.win.clearTimeout(timer);
    ctx.modes.set(null);
    root.remove();
  };
}
