// Small setup documents for the guide's tests.

import type { SetupDocument, SetupModel, WeightsState } from './setup';

export function model(id: string, bytes: number, languages: string[], extra: Partial<SetupModel> = {}): SetupModel {
  return { id, display_name: id, bytes, input_languages: languages, weights: { state: 'not_installed' }, ...extra };
}

export function withWeights(m: SetupModel, weights: WeightsState): SetupModel {
  return { ...m, weights };
}

export function setupDoc(extra: Partial<SetupDocument> = {}): SetupDocument {
  return {
    first_run: false,
    selection: { kind: 'local', model: null },
    models: [],
    runtime: { worker: { state: 'idle' } },
    cloud: [],
    ...extra,
  };
}
