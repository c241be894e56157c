// The engine chip's texts.

export function presetRefusedTitle(model: string, language: string): string {
  return `${model} does not understand ${language}. Pick a model that does in the speech engine settings.`;
}

export function localModelDetail(): string {
  return "on this PC · loaded";
}

export function cloudModelDetail(provider: string, available: boolean): string {
  return available ? `Cloud · ${provider}` : `Cloud · ${provider} · key not checked yet`;
}
