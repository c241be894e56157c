// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { Window as HappyWindow } from "happy-dom";
import { diffTexts } from "./diff";
import { groupByDay, type HistoryRow } from "./history";
import { moveSelection, renderDiff, renderEmptyHero, renderHistory, renderStorageWarning } from "./view";

let happy: HappyWindow | null = null;
afterEach(async () => {
  await happy?.happyDOM.close();
  happy = null;
});
function documentFor(): Document {
  happy = new HappyWindow();
  return happy.document as unknown as Document;
}

const HOSTILE = '<img src=x onerror="alert(1)">';

function row(id: string, createdAtMs: number, transcript: string): HistoryRow {
  return {
    recordingId: id, createdAtMs, timeText: "", language: "he", interrupted: false, jobState: "succeeded",
    jobProgress: null, transcript, hasSuccessfulJob: true, working: false, uploadProgress: null,
    mode: null, delivery: { pasted: true, copied: false, app: HOSTILE, originalUsed: false }, reference: null,
  };
}

describe("renderDiff", () => {
  it("sets peer text as text and marks the changes", () => {
    const doc = documentFor();
    const box = doc.createElement("div");
    box.append(renderDiff(doc, diffTexts("call me", `call ${HOSTILE}`)));
    expect(box.querySelector("img")).toBeNull();
    expect(box.querySelector("del")?.textContent).toBe("me");
    expect(box.querySelector("ins")?.textContent).toBe(HOSTILE);
    expect(box.textContent).toBe(`call me${HOSTILE}`);
  });
});

describe("renderHistory", () => {
  it("draws groups with counts, texts as text, and moves with the keyboard", () => {
    const doc = documentFor();
    const container = doc.createElement("div");
    doc.body.append(container);
    const now = new Date(2026, 11, 17, 12).getTime();
    const rows = [row("a", now - 1000, HOSTILE), row("b", now - 2000, "second"), row("c", now - 86_400_000, "older")];
    const picked: string[] = [];
    renderHistory(doc, container, groupByDay(rows, now, "en-GB"), { selectedId: "a", onSelect: (id) => picked.push(id) });

    expect(container.querySelector("img")).toBeNull();
    const labels = [...container.querySelectorAll(".history-day-label")].map((h) => h.textContent);
    expect(labels).toEqual(["Today2", "Yesterday1"]);
    const texts = [...container.querySelectorAll(".history-row-text")].map((p) => p.textContent);
    expect(texts).toEqual([HOSTILE, "second", "older"]);
    expect(container.querySelector(".mark")?.textContent).toBe("HE");
    expect([...container.querySelectorAll(".mark")].map((m) => m.textContent)).toContain(`Pasted into ${HOSTILE}`);

    const list = container.querySelector(".history") as HTMLElement;
    const KeyboardEventCtor = (happy as unknown as { KeyboardEvent: typeof KeyboardEvent }).KeyboardEvent;
    list.dispatchEvent(new KeyboardEventCtor("keydown", { key: "ArrowDown" }));
    list.dispatchEvent(new KeyboardEventCtor("keydown", { key: "End" }));
    (container.querySelectorAll(".history-row")[1] as HTMLElement).click();
    expect(picked).toEqual(["b", "c", "b"]);
  });
});

describe("renderHistory redrawn", () => {
  it("keeps the list's scroll position and the row menu that was open", () => {
    const doc = documentFor();
    const container = doc.createElement("div");
    doc.body.append(container);
    const now = new Date(2026, 11, 17, 12).getTime();
    const menu = () => [{ label: "Play audio", run: () => undefined }];
    const options = { selectedId: null, onSelect: () => undefined, menu };
    renderHistory(doc, container, groupByDay([row("a", now - 1000, "one"), row("b", now - 2000, "two")], now, "en-GB"), options);
    (container.querySelector(".history") as HTMLElement).scrollTop = 40;
    const menuOf = (id: string) =>
      [...container.querySelectorAll<HTMLElement>(".history-row")].find((r) => r.dataset.recordingId === id)?.querySelector("details");
    menuOf("b")!.open = true;

    // A new dictation comes in on top.
    const rows = [row("c", now - 500, "three"), row("a", now - 1000, "one"), row("b", now - 2000, "two")];
    renderHistory(doc, container, groupByDay(rows, now, "en-GB"), options);
    expect((container.querySelector(".history") as HTMLElement).scrollTop).toBe(40);
    expect(menuOf("b")!.open).toBe(true);
    expect([menuOf("a")!.open, menuOf("c")!.open]).toEqual([false, false]);

    // Its row gone, no other row's menu opens in its place.
    renderHistory(doc, container, groupByDay(rows.slice(0, 2), now, "en-GB"), options);
    expect([...container.querySelectorAll("details[open]")]).toEqual([]);
  });
});

describe("moveSelection", () => {
  it.each([
    ["ArrowDown", null, "a"],
    ["ArrowDown", "c", "c"],
    ["ArrowUp", "a", "a"],
    ["ArrowUp", "c", "b"],
    ["Home", "c", "a"],
    ["End", "a", "c"],
    ["Enter", "a", null],
  ])("%s from %s", (key, current, next) => {
    expect(moveSelection(["a", "b", "c"], current, key)).toBe(next);
  });
  it("does nothing on an empty list", () => {
    expect(moveSelection([], null, "End")).toBeNull();
  });
});

describe("storage warning and empty hero", () => {
  it("offers to free space only when needed", () => {
    const doc = documentFor();
    let opened = 0;
    expect(renderStorageWarning(doc, { used_bytes: 1, limit_bytes: 100 }, () => opened++)).toBeNull();
    const box = renderStorageWarning(doc, { used_bytes: 100, limit_bytes: 100 }, () => opened++)!;
    expect(box.textContent).toContain("Storage is full:");
    box.querySelector("button")!.click();
    expect(opened).toBe(1);
  });

  it("shows the current setup", () => {
    const doc = documentFor();
    const hero = renderEmptyHero(doc, { mode: "Regular", model: HOSTILE, place: "on this PC", language: "English" }, () => {});
    expect(hero.querySelector("img")).toBeNull();
    expect(hero.querySelector(".home-empty-setup")?.textContent).toBe(`Regular · ${HOSTILE} · on this PC · English`);
    expect(hero.querySelector("h2")?.textContent).toBe("Speak anywhere. It’s typed.");
  });
});
