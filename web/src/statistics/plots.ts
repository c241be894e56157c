// The Statistics plots, drawn by Chart.js on canvases in the theme's colours. Chart.js draws with
// the canvas API only (no inline style sheets, no generated code), so it runs under the pages'
// policy. Every plot comes with a text table of the same figures for screen readers; the table is
// built by the caller and is the plot's accessible description.
import {
  BarController,
  BarElement,
  BubbleController,
  CategoryScale,
  Chart,
  DoughnutController,
  ArcElement,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  type ChartConfiguration,
  type Plugin,
} from 'chart.js';

Chart.register(BarController, BarElement, BubbleController, CategoryScale, DoughnutController, ArcElement, LinearScale, LineController, LineElement, PointElement);

export interface Palette {
  accent: string;
  text: string;
  muted: string;
  border: string;
  warning: string;
  success: string;
  danger: string;
  elevated: string;
}

export function themePalette(doc: Document): Palette {
  const style = doc.defaultView?.getComputedStyle(doc.documentElement);
  const read = (name: string, fallback: string) => style?.getPropertyValue(`--colour-${name}`).trim() || fallback;
  return {
    accent: read('accent', '#3b6df0'),
    text: read('text', '#1c1e22'),
    muted: read('muted', '#6b7080'),
    border: read('border', '#d8dbe2'),
    warning: read('warning', '#c98a10'),
    success: read('success', '#2d9d5b'),
    danger: read('danger', '#d04545'),
    elevated: read('elevated', '#ffffff'),
  };
}

// The plots the view has drawn, so a re-render replaces them and leaving the tab frees them.
export class Plots {
  private readonly charts = new Set<Chart>();
  drawn = 0;

  // Draws `config` on a new canvas inside `host`, described by the table `describedBy`.
  draw(host: HTMLElement, label: string, config: ChartConfiguration, describedBy: HTMLElement): HTMLCanvasElement {
    const doc = host.ownerDocument;
    const wrap = doc.createElement('div');
    wrap.className = 'stat-plot';
    const canvas = doc.createElement('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', label);
    if (!describedBy.id) describedBy.id = `plot-table-${++this.drawn}-${Math.random().toString(36).slice(2, 8)}`;
    canvas.setAttribute('aria-describedby', describedBy.id);
    wrap.append(canvas);
    host.append(wrap);
    // Without a drawing context (the DOM of the unit tests) only the table is left.
    if (!canvas.getContext?.('2d')) return canvas;
    try {
      config.options = { animation: false, responsive: true, maintainAspectRatio: false, ...config.options };
      this.charts.add(new Chart(canvas, config));
      canvas.dataset.drawn = 'true';
    } catch {
      // A plot that cannot be drawn leaves its table.
    }
    return canvas;
  }

  clear(): void {
    for (const chart of this.charts) chart.destroy();
    this.charts.clear();
  }
}

// A vertical reference line at `value` on the x axis (the 2500 ms line of the model bars).
export function referenceLine(value: number, colour: string): Plugin {
  return {
    id: 'reference-line',
    afterDatasetsDraw(chart) {
      const x = chart.scales.x?.getPixelForValue(value);
      if (x === undefined || !Number.isFinite(x)) return;
      const { ctx, chartArea } = chart;
      ctx.save();
      ctx.strokeStyle = colour;
      ctx.setLineDash([4, 3]);
      ctx.beginPath();
      ctx.moveTo(x, chartArea.top);
      ctx.lineTo(x, chartArea.bottom);
      ctx.stroke();
      ctx.restore();
    },
  };
}

export function mix(colour: string, alpha: number): string {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour.trim());
  if (!hex) return colour;
  const n = parseInt(hex[1]!, 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}
