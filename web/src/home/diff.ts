// Word-level differences between two transcripts, for "Show changes".

export type DiffKind = "same" | "removed" | "added";
export interface DiffRun {
  kind: DiffKind;
  text: string;
}

/** Above this many table cells the middle is shown as one removed and one added block. */
export const DIFF_CELL_LIMIT = 1_000_000;

const TOKEN = /[\p{L}\p{N}\p{M}_]+|\s+|[^]/gu;

/** Runs of letters, digits, marks and underscores; runs of white space; any other single character. */
export function tokenize(text: string): string[] {
  return text.match(TOKEN) ?? [];
}

function push(runs: DiffRun[], kind: DiffKind, text: string): void {
  if (text === "") return;
  const last = runs[runs.length - 1];
  if (last && last.kind === kind) last.text += text;
  else runs.push({ kind, text });
}

export function diffTexts(before: string, after: string): DiffRun[] {
  const a = tokenize(before);
  const b = tokenize(after);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const runs: DiffRun[] = [];
  push(runs, "same", a.slice(0, start).join(""));
  const midA = a.slice(start, endA);
  const midB = b.slice(start, endB);
  const n = midA.length;
  const m = midB.length;
  if ((n + 1) * (m + 1) > DIFF_CELL_LIMIT) {
    push(runs, "removed", midA.join(""));
    push(runs, "added", midB.join(""));
  } else {
    // lengths[i][j]: longest common subsequence of midA[i..] and midB[j..].
    const width = m + 1;
    const lengths = new Uint32Array((n + 1) * width);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lengths[i * width + j] =
          midA[i] === midB[j]
            ? lengths[(i + 1) * width + j + 1] + 1
            : Math.max(lengths[(i + 1) * width + j], lengths[i * width + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (midA[i] === midB[j]) {
        push(runs, "same", midA[i]);
        i++;
        j++;
      } else if (lengths[(i + 1) * width + j] >= lengths[i * width + j + 1]) {
        push(runs, "removed", midA[i++]);
      } else {
        push(runs, "added", midB[j++]);
      }
    }
    push(runs, "removed", midA.slice(i).join(""));
    push(runs, "added", midB.slice(j).join(""));
  }
  push(runs, "same", a.slice(endA).join(""));
  return runs;
}
