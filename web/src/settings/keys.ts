// API keys: the cloud providers of the setup document, who uses each, and adding, checking and
// removing keys. A key is only ever typed into the shell's system dialog; it never reaches the page.
import { ApiError, apiRequest, jsonRequest } from '../clients/api';
import { providerName } from '../frame/reads';
import { keyState, NO_KEY_TO_CHECK } from '../guide/model-card';
import { readSetupDocument, type SetupDocument, type SetupProvider } from '../guide/setup';
import { button, el } from '../ui/dom';
import type { SectionContext } from './section';
import { failureText, frameSetup, group, message, settingRow } from './ui';

interface ModeUse {
  name: string;
  providers: string[];
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function readModeUses(value: unknown): ModeUse[] {
  const profiles = record(value)?.profiles;
  if (!Array.isArray(profiles)) return [];
  return profiles.flatMap((item) => {
    const profile = record(item);
    if (!profile || typeof profile.name !== 'string') return [];
    const providers = [record(profile.text_model)?.provider, record(profile.fallback_model)?.provider].filter((p): p is string => typeof p === 'string');
    return [{ name: profile.name, providers }];
  });
}

export function usesOf(provider: string, setup: SetupDocument, cleanupProvider: string | null, modes: ModeUse[]): string[] {
  const uses: string[] = [];
  if (setup.selection.kind === 'cloud' && setup.selection.provider === provider) uses.push('the speech engine');
  if (cleanupProvider === provider) uses.push('transcript cleanup');
  for (const mode of modes) if (mode.providers.includes(provider)) uses.push(mode.name);
  return uses;
}

export function removeQuestion(name: string, uses: string[]): string {
  return `Remove the ${name} key?${uses.length > 0 ? ` ${capitalise(uses.join(' and '))} will stop working until you add one again.` : ''} Saved audio and transcripts stay.`;
}

function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function mountKeys(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const { context } = ctx;
  const shell = context.clients.host;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let local: SetupDocument | null = null;
  let modes: ModeUse[] = [];
  const notes = new Map<string, { text: string; error: boolean }>();
  const checking = new Set<string>();
  let confirming: string | null = null;
  let disposed = false;
  const target = ctx.keysTarget();
  let focused = false;

  const setup = (): SetupDocument | null => {
    const framed = frameSetup(context);
    return local ?? framed;
  };
  const note = (provider: string, text: string, error = false) => {
    notes.set(provider, { text, error });
    render();
  };

  const check = async (provider: string, name: string) => {
    checking.add(provider);
    render();
    try {
      local = readSetupDocument(await apiRequest<unknown>(context.clients.fetch, `/api/v1/setup/cloud/${encodeURIComponent(provider)}/test`, jsonRequest('POST', {})));
      checking.delete(provider);
      notes.delete(provider);
      render();
      return true;
    } catch (error) {
      checking.delete(provider);
      note(provider, error instanceof ApiError && error.code === 'provider_unavailable' ? NO_KEY_TO_CHECK : failureText(error, `${name} could not be checked.`), true);
      return false;
    }
  };

  const add = async (provider: string, name: string) => {
    try {
      const answer = await shell.invoke<unknown>('credential_prompt', { provider });
      if (answer !== 'saved' && record(answer)?.outcome !== 'saved') return;
      note(provider, `${name} key stored. Checking it with ${name}…`);
      if (await check(provider, name)) note(provider, `${name} key stored.`);
    } catch (error) {
      note(provider, failureText(error, `The ${name} key could not be stored.`), true);
    }
  };

  const remove = async (provider: string, name: string) => {
    confirming = null;
    try {
      await shell.invoke('credential_remove', { provider });
      local = readSetupDocument(await apiRequest<unknown>(context.clients.fetch, '/api/v1/setup'));
      note(provider, `${name} key removed.`);
    } catch (error) {
      note(provider, failureText(error, `The ${name} key could not be removed.`), true);
    }
  };

  const renderProvider = (p: SetupProvider, doc_: SetupDocument) => {
    const name = providerName(p.provider);
    const cleanup = record(record(context.state().settings.transcription)?.cleanup);
    const cleanupProvider = cleanup?.mode === 'enabled' ? (record(cleanup.selection)?.provider as string | undefined) ?? null : null;
    const uses = usesOf(p.provider, doc_, cleanupProvider, modes);
    const stored = p.credential === 'environment' || p.credential === 'protected_store';
    const state = keyState(name, p.credential, { checking: checking.has(p.provider), verified: p.verified === true, outcome: p.check?.outcome ?? null, checkedAt: p.check ? new Date(p.check.checked_at_ms).toLocaleTimeString() : null });
    const row = settingRow(doc, name, `${p.models.length > 0 ? 'Speech and text models' : 'Text models'} · Used by ${uses.length > 0 ? uses.join(', ') : 'Not used yet'}`);
    row.row.dataset.provider = p.provider;
    const badge = el(doc, 'span', 'key-badge', state.badge);
    row.controls.append(badge, el(doc, 'p', 'muted', state.text));
    if (!stored && uses.length > 0) row.controls.append(message(doc, `${name} is chosen for ${uses.join(' and ')} but has no key.`, 'error'));
    row.controls.append(button(doc, stored ? 'Replace key…' : 'Add key…', () => void add(p.provider, name)));
    if (stored) {
      const checkButton = button(doc, 'Check key', () => void check(p.provider, name));
      checkButton.disabled = checking.has(p.provider);
      row.controls.append(checkButton);
    }
    if (p.credential === 'protected_store') row.controls.append(button(doc, 'Remove key…', () => ((confirming = p.provider), render())));
    if (!stored)
      row.controls.append(
        button(doc, 'Get a key', () => void shell.invoke('legal_open', { kind: `key-${p.provider}` }).catch(() => note(p.provider, `The ${name} key page could not be opened.`, true))),
      );
    if (confirming === p.provider) {
      const box = el(doc, 'div', 'setting-confirm');
      box.setAttribute('role', 'alertdialog');
      box.append(el(doc, 'p', undefined, removeQuestion(name, uses)), button(doc, 'Keep key', () => ((confirming = null), render())), button(doc, 'Remove key', () => void remove(p.provider, name), 'danger'));
      row.controls.append(box);
    }
    const n = notes.get(p.provider);
    if (n) row.controls.append(message(doc, n.text, n.error ? 'error' : 'note'));
    return row.row;
  };

  const render = () => {
    if (disposed) return;
    root.replaceChildren();
    if (target.back) root.append(button(doc, `Back to ${target.back === 'engine' ? 'Speech engine' : target.back === 'text' ? 'Text models' : target.back === 'general' ? 'General' : target.back === 'modes' ? 'Modes' : 'the previous section'}`, () => ctx.backFromKeys()));
    const current = setup();
    const box = group(doc, 'API keys', 'Keys are typed only into the system dialog and kept in the system keyring. They never reach this window.');
    if (!current) box.append(el(doc, 'p', 'muted', 'Loading…'));
    else for (const p of current.cloud.filter((c) => c.provider !== 'local')) box.append(renderProvider(p, current));
    root.append(box);
    if (!focused && target.provider) {
      const row = [...root.querySelectorAll<HTMLElement>('[data-provider]')].find((node) => node.dataset.provider === target.provider);
      if (row) {
        focused = true;
        row.scrollIntoView?.({ block: 'center' });
        row.querySelector('button')?.focus();
      }
    }
  };

  const stop = context.subscribe(() => {
    local = null;
    render();
  });
  render();
  void apiRequest<unknown>(context.clients.fetch, '/api/v1/modes').then((value) => ((modes = readModeUses(value)), render()), () => undefined);
  return () => {
    disposed = true;
    stop();
    root.remove();
  };
}
