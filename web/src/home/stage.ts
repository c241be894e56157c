// Texts of the live stage shown while a dictation runs.

import type { Flow } from "./flow";

export function stagePlaceholder(flow: Flow, localPreview: boolean, model: string): string {
  if (flow === "opening") return "Your words will appear here as you speak.";
  if (localPreview) return "Listening… your words will appear here.";
  return `Your words appear when you stop — ${model} transcribes the whole recording at once.`;
}

export function finishHint(shortcut: string, toggle: boolean): string {
  return toggle ? `Press ${shortcut} again to finish` : `Release ${shortcut} to finish`;
}

export function stageFooter(flow: Flow): string {
  return flow === "transcribing" || flow === "processing"
    ? "Live draft · the final text replaces it when transcription finishes."
    : "Your recording is saved as you speak.";
}

/** The preview split so that its last nine words can be highlighted as new. */
export function splitPreview(text: string, newWords = 9): { settled: string; fresh: string } {
  const pattern = /\S+\s*/g;
  const starts: number[] = [];
  for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) starts.push(m.index);
  if (starts.length <= newWords) return { settled: "", fresh: text };
  const cut = starts[starts.length - newWords];
  return { settled: text.slice(0, cut), fresh: text.slice(cut) };
}
