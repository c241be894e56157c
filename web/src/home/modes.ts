// The mode chip's choices and descriptions, the profile used for polishing, and the reader's versions.

import type { ProfileKind } from "./history";

export interface ModeProfile {
  id: string;
  revision: number;
  name: string;
  kind: ProfileKind;
  text_model: string | null;
}

export const NEEDS_TEXT_MODEL = "Needs a ready text model — set it up in Modes";
export const NO_SUPER_PROFILE = "Choose a Super profile in Settings → Modes.";

export function profileReady(profile: ModeProfile, configuredModels: ReadonlySet<string>): boolean {
  return profile.kind === "regular" || (profile.text_model !== null && configuredModels.has(profile.text_model));
}

/** The chip's entries: a profile that is neither ready nor active is disabled. */
export function modeChoices(profiles: readonly ModeProfile[], activeId: string | null, configuredModels: ReadonlySet<string>) {
  return profiles.map((profile) => {
    const disabled = !profileReady(profile, configuredModels) && profile.id !== activeId;
    return { profile, active: profile.id === activeId, disabled, title: disabled ? NEEDS_TEXT_MODEL : null };
  });
}

export function modeDescription(profile: ModeProfile): string {
  switch (profile.kind) {
    case "regular":
      return "Your words, with your dictionary’s fixes";
    case "super":
      return profile.text_model ? `Punctuation and flow by ${profile.text_model}` : "Punctuation and flow";
    case "command":
      return profile.text_model
        ? `Speak an instruction for the selected text · ${profile.text_model}`
        : "Speak an instruction for the selected text";
  }
}

/** The picked profile, else the job's when Super, else the active one when Super, else the first Super. */
export function polishProfile(
  profiles: readonly ModeProfile[],
  picked: string | null,
  jobProfileId: string | null,
  activeId: string | null,
): ModeProfile | null {
  const byId = (id: string | null) => (id === null ? undefined : profiles.find((p) => p.id === id));
  const isSuper = (p: ModeProfile | undefined) => (p?.kind === "super" ? p : undefined);
  return byId(picked) ?? isSuper(byId(jobProfileId)) ?? isSuper(byId(activeId)) ?? profiles.find((p) => p.kind === "super") ?? null;
}

export type ReaderVersion = "result" | "raw" | "corrected" | "cleaned";

export interface ReaderTexts {
  transcript: string;
  /** The mode result when it succeeded. */
  modeResult: { text: string; kind: ProfileKind; originalUsed: boolean; corrected: boolean } | null;
  processed: string | null;
  cleaned: string | null;
}

export function readerVersions(t: ReaderTexts): { version: ReaderVersion; label: string; text: string }[] {
  const out: { version: ReaderVersion; label: string; text: string }[] = [];
  const m = t.modeResult;
  if (m && (m.text !== t.transcript || m.kind !== "regular")) {
    const label = m.originalUsed ? "Original" : m.corrected ? "Corrected" : m.kind === "command" ? "Command result" : "Polished";
    out.push({ version: "result", label, text: m.text });
  }
  out.push({ version: "raw", label: "As spoken", text: t.transcript });
  if (t.processed !== null && t.processed !== t.transcript && t.processed !== m?.text) {
    out.push({ version: "corrected", label: "Corrected", text: t.processed });
  }
  if (t.cleaned !== null) out.push({ version: "cleaned", label: "Cleaned", text: t.cleaned });
  return out;
}

export interface ModeSummary {
  name: string;
  kind: ProfileKind;
}

// The active profile of the mode settings (GET /api/v1/modes), or null when it is not listed.
export function activeModeSummary(settings: unknown): ModeSummary | null {
  const record = (value: unknown) =>
    value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  const modes = record(settings);
  const profiles = Array.isArray(modes?.profiles) ? modes.profiles.map(record) : [];
  const active = profiles.find((p) => p && p.id === modes?.active) ?? null;
  if (!active) return null;
  const kind: ProfileKind = active.kind === "super" || active.kind === "command" ? active.kind : "regular";
  return { name: typeof active.name === "string" ? active.name : "Regular", kind };
}
