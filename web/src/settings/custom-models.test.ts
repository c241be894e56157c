import { describe, expect, it } from 'vitest';
import { customModelLine, hasHosts, hostRows, readCustomModels, savedText, withModel, withoutModel, type CustomModel } from './custom-models';

const model = (provider: string, id: string, extra: Partial<CustomModel> = {}): CustomModel => ({ provider, model: id, fast: 'provider_default', balanced: 'provider_default', only_hosts: [], ignore_hosts: [], ...extra });

describe('custom text models', () => {
  const list = [model('openai', 'gpt-a'), model('openrouter', 'mistralai/m3', { fast: 'off' }), model('gemini', 'flash-x')];

  it.each([
    ['a new model goes last', model('grok', 'grok-9'), null, ['openai/gpt-a', 'openrouter/mistralai/m3', 'gemini/flash-x', 'grok/grok-9'], false],
    ['the same provider and model replace the entry in its place', model('openrouter', 'mistralai/m3', { fast: 'high' }), null, ['openai/gpt-a', 'openrouter/mistralai/m3', 'gemini/flash-x'], true],
    ['an edit that renames keeps the place', model('openai', 'gpt-b'), list[0]!, ['openai/gpt-b', 'openrouter/mistralai/m3', 'gemini/flash-x'], true],
    ['an edit renamed onto another entry leaves one of the two', model('gemini', 'flash-x', { balanced: 'low' }), list[0]!, ['gemini/flash-x', 'openrouter/mistralai/m3'], true],
    ['the same id under another provider is another model', model('grok', 'gpt-a'), null, ['openai/gpt-a', 'openrouter/mistralai/m3', 'gemini/flash-x', 'grok/gpt-a'], false],
  ])('saves: %s', (_, entry, original, ids, replaced) => {
    const saved = withModel(list, entry, original);
    expect(saved.list.map((m) => `${m.provider}/${m.model}`)).toEqual(ids);
    expect(saved.replaced).toBe(replaced);
    expect(saved.list.find((m) => m.provider === entry.provider && m.model === entry.model)).toEqual(entry);
  });

  it('removes only the entry with that provider and model', () => {
    expect(withoutModel([...list, model('grok', 'gpt-a')], model('openai', 'gpt-a')).map((m) => m.provider)).toEqual(['openrouter', 'gemini', 'grok']);
  });

  it.each([
    [model('openrouter', 'a/b', { fast: 'off', balanced: 'low' }), true, 'OpenRouter · Fast: Off · Balanced: Low'],
    [model('openrouter', 'a/b', { only_hosts: ['groq', 'together'] }), true, 'OpenRouter · Fast: Provider default · Balanced: Provider default · only groq, together'],
    [model('openrouter', 'a/b', { ignore_hosts: ['slowhost'] }), false, 'OpenRouter · Fast: Provider default · Balanced: Provider default · not slowhost · key needed'],
    [model('gemini', 'flash', { fast: 'minimal', balanced: 'medium' }), false, 'Gemini · Fast: Minimal · Balanced: Medium · key needed'],
  ])('lists %j', (entry, key, line) => expect(customModelLine(entry, key)).toBe(line));

  it.each([
    ['openrouter', 'mistralai/mistral-medium-3-5', true],
    ['openrouter', 'openrouter-auto', false],
    ['openrouter', 'a/', false],
    ['openai', 'org/model', false],
  ])('hosts can be chosen for %s %s: %s', (provider, id, expected) => expect(hasHosts(provider, id)).toBe(expected));

  it('keeps chosen hosts the list no longer names, ticked and marked', () => {
    const rows = hostRows(
      [
        { tag: 'groq', name: 'Groq', quantization: 'fp8', uptime: 99.4 },
        { tag: 'deepinfra', name: 'DeepInfra', quantization: null, uptime: null },
      ],
      ['deepinfra', 'gone-host'],
    );
    expect(rows).toEqual([
      { tag: 'groq', label: 'Groq · fp8 · 99% up', ticked: false },
      { tag: 'deepinfra', label: 'DeepInfra', ticked: true },
      { tag: 'gone-host', label: 'gone-host no longer listed', ticked: true },
    ]);
  });

  it('reads the stored list, leaving out entries without a provider or model and unknown levels as the default', () => {
    expect(readCustomModels([{ provider: 'grok', model: 'g', fast: 'extreme', balanced: 'high', only_hosts: ['x', 3] }, { provider: 'grok' }, 'junk'])).toEqual([
      model('grok', 'g', { balanced: 'high', only_hosts: ['x'] }),
    ]);
    expect(readCustomModels({ data: [] })).toEqual([]);
  });

  it('says whether a model was added or saved again', () => {
    expect(savedText('gpt-b', false)).toBe('gpt-b added. Choose it in the text model list.');
    expect(savedText('gpt-b', true)).toBe('gpt-b saved.');
  });
});
