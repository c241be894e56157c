// Times as the pages write them: elapsed clocks and the local time of a past moment.

function pad2(value: number): string {
  return String(value).padStart(2, '0');
}

// Elapsed milliseconds as minutes and two-digit seconds (1:05). With `hours`, from one hour on
// the hours lead and the minutes take two digits (59:59, then 1:00:00). Negative counts as 0.
export function formatElapsed(ms: number, options: { hours?: boolean } = {}): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const seconds = total % 60;
  const minutes = Math.floor(total / 60);
  if (!options.hours || minutes < 60) return `${minutes}:${pad2(seconds)}`;
  return `${Math.floor(minutes / 60)}:${pad2(minutes % 60)}:${pad2(seconds)}`;
}

export interface TimeFormats {
  time(date: Date): string;
  date(date: Date): string;
}

export const localFormats: TimeFormats = {
  time: (date) => date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }),
  date: (date) => date.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' }),
};

function localMidnight(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

// When a past moment happened, counted in local days: the time today, "Yesterday, " and the time,
// else the short weekday and date.
export function formatWhen(atMs: number, nowMs: number, formats: TimeFormats = localFormats): string {
  const at = new Date(atMs);
  const days = Math.round((localMidnight(new Date(nowMs)) - localMidnight(at)) / 86_400_000);
  if (days === 0) return formats.time(at);
  if (days === 1) return `Yesterday, ${formats.time(at)}`;
  return formats.date(at);
}

export function isPositiveNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}
