// The history list's model: rows, their texts and marks, grouping, search and filters.

export type ModeResultStatus = "succeeded" | "failed" | "pending" | "none" | "unavailable";
export type ProfileKind = "regular" | "super" | "command";

export interface HistoryRow {
  recordingId: string;
  createdAtMs: number;
  /** The recording's time as shown, searched too. */
  timeText: string;
  language: string;
  interrupted: boolean;
  /** State of the saved attempt's current job, null when never submitted. */
  jobState: "queued" | "running" | "succeeded" | "failed" | null;
  /** Job progress while it runs. */
  jobProgress: "waiting_capacity" | "retry_1" | "retry_2" | "queued" | "transcribing" | null;
  /** Transcript of the latest successful job. */
  transcript: string;
  hasSuccessfulJob: boolean;
  working: boolean;
  uploadProgress: string | null;
  mode: {
    status: ModeResultStatus;
    kind: ProfileKind;
    name: string;
    text: string;
    originalUsed: boolean;
  } | null;
  delivery: { pasted: boolean; copied: boolean; app: string | null; originalUsed: boolean } | null;
  reference: { needsCheck: boolean; gold: boolean } | null;
}

export type HistoryFilter = "all" | "attention" | "polished" | "hebrew" | "check";

function modeSucceeded(row: HistoryRow): boolean {
  return row.mode?.status === "succeeded";
}

export function workingText(row: HistoryRow): string {
  if (row.hasSuccessfulJob) {
    if (row.mode?.status === "pending") return `${row.mode.name} polishing…`;
    return "Pasting…";
  }
  if (row.uploadProgress) return row.uploadProgress;
  switch (row.jobProgress) {
    case "waiting_capacity":
      return "Waiting for processing capacity…";
    case "retry_1":
      return "Retrying transcription automatically · 1 of 2…";
    case "retry_2":
      return "Retrying transcription automatically · 2 of 2…";
    case "queued":
      return "Transcription queued…";
    default:
      return "Transcribing…";
  }
}

export function rowText(row: HistoryRow): string {
  const text = modeSucceeded(row) && row.mode!.text !== "" ? row.mode!.text : row.transcript;
  if (text !== "") return text;
  if (row.working) return workingText(row);
  if (row.jobState === "failed") return "Couldn’t transcribe — your audio is saved";
  return "Saved audio, not transcribed yet";
}

export function needsAttention(row: HistoryRow): boolean {
  if (row.working) return false;
  return row.jobState === "failed" || row.interrupted || row.jobState === null;
}

export function matchesFilter(row: HistoryRow, filter: HistoryFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "attention":
      return needsAttention(row);
    case "polished":
      return modeSucceeded(row) && row.mode!.kind === "super" && !row.mode!.originalUsed;
    case "hebrew":
      return row.language !== "en";
    case "check":
      return row.reference?.needsCheck === true;
  }
}

export function matchesSearch(row: HistoryRow, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  const texts = [row.mode && modeSucceeded(row) ? row.mode.text : "", row.transcript, row.timeText];
  return texts.some((t) => t.toLowerCase().includes(q));
}

/** The filters shown: all and attention always, the others when a row matches or it is selected. */
export function visibleFilters(rows: readonly HistoryRow[], selected: HistoryFilter): { filter: HistoryFilter; count: number | null }[] {
  const out: { filter: HistoryFilter; count: number | null }[] = [];
  for (const filter of ["all", "attention", "polished", "hebrew", "check"] as HistoryFilter[]) {
    const count = rows.filter((r) => matchesFilter(r, filter)).length;
    if (filter !== "all" && filter !== "attention" && count === 0 && filter !== selected) continue;
    out.push({ filter, count: filter === "attention" || filter === "check" ? count : null });
  }
  return out;
}

function dayStart(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function dayLabel(ms: number, nowMs: number, locale?: string): string {
  const day = dayStart(ms);
  const today = dayStart(nowMs);
  if (day === today) return "Today";
  const yesterday = new Date(today);
  yesterday.setDate(yesterday.getDate() - 1);
  if (day === yesterday.getTime()) return "Yesterday";
  return new Date(ms).toLocaleDateString(locale, { weekday: "short", day: "numeric", month: "short" });
}

export interface DayGroup<T> {
  label: string;
  rows: T[];
}

/** Rows newest first, grouped by local day. */
export function groupByDay<T extends { createdAtMs: number }>(rows: readonly T[], nowMs: number, locale?: string): DayGroup<T>[] {
  const sorted = [...rows].sort((a, b) => b.createdAtMs - a.createdAtMs);
  const groups: DayGroup<T>[] = [];
  let lastDay: number | null = null;
  for (const row of sorted) {
    const day = dayStart(row.createdAtMs);
    if (day !== lastDay) {
      groups.push({ label: dayLabel(row.createdAtMs, nowMs, locale), rows: [] });
      lastDay = day;
    }
    groups[groups.length - 1].rows.push(row);
  }
  return groups;
}

export function languageTag(language: string): string {
  if (language === "en") return "EN";
  if (language === "he") return "HE";
  return "MIX";
}

export function deliveryMark(delivery: NonNullable<HistoryRow["delivery"]>): string {
  const into = delivery.app ? ` into ${delivery.app}` : "";
  if (delivery.pasted) return delivery.originalUsed ? `Original pasted${into}` : `Pasted${into}`;
  if (delivery.copied) return "Copied only";
  return "Not pasted";
}

export function referenceMark(reference: NonNullable<HistoryRow["reference"]>): string {
  if (reference.needsCheck) return "To check";
  return reference.gold ? "Gold" : "Corrected";
}

const ORIGINAL_REASONS: Record<string, string> = {
  invalid_provider_response: "Velloran Sorvane's check refused the model's answer",
  provider_timeout: "The polishing model took too long",
  rate_limited: "The polishing model hit its rate limit",
  authentication_failed: "The polishing provider rejected your key",
  interrupted: "Polishing was interrupted",
};

export function polishingOutcome(originalUsed: boolean, originalReason: string | null, originalSentences: number): string | null {
  if (originalUsed) {
    const reason = (originalReason && ORIGINAL_REASONS[originalReason]) || "The polishing model could not answer";
    return `${reason}, so your original was used.`;
  }
  if (originalSentences === 1) {
    return "Polished, except 1 sentence Velloran Sorvane's check refused; it stays as you said it.";
  }
  if (originalSentences > 1) {
    return `Polished, except ${originalSentences} sentences Velloran Sorvane's check refused; they stay as you said them.`;
  }
  return null;
}

/** `velloran-sorvane-{time}.{ext}` with ":" and "." of the ISO time replaced by "-". */
export function audioFileName(createdAtMs: number, mime: string): string {
  const time = new Date(createdAtMs).toISOString().replace(/[:.]/g, "-");
  const type = mime.toLowerCase();
  const ext = type.includes("wav")
    ? "wav"
    : type.includes("mp4") || type.includes("m4a") || type.includes("aac")
      ? "m4a"
      : type.includes("ogg")
        ? "ogg"
        : "webm";
  return `velloran-sorvane-${time}.${ext}`;
}

export function textFileName(recordingId: string, version: string): string {
  const safe = (part: string) => part.replace(/[^A-Za-z0-9_-]+/g, "_");
  return `velloran-sorvane-${safe(recordingId)}-${safe(version)}.txt`;
}
