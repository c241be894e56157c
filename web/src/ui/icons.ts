// The pages' line icons (Lucide), built as SVG elements: no markup text is ever parsed.
import {
  AppWindow,
  Check,
  ChevronLeft,
  ChevronRight,
  CircleAlert,
  Copy,
  Cpu,
  FileText,
  Folder,
  Globe,
  Hourglass,
  Info,
  Key,
  Keyboard,
  LoaderCircle,
  Mic,
  Palette,
  PanelBottom,
  Power,
  Quote,
  RotateCcw,
  Settings,
  Shield,
  SlidersHorizontal,
  Sparkles,
  Square,
  ToggleRight,
  Trash2,
  User,
  Wand,
  X,
  type IconNode,
} from 'lucide';

const SVG = 'http://www.w3.org/2000/svg';

export const ICONS: Readonly<Record<string, IconNode>> = Object.freeze({
  mic: Mic,
  stop: Square,
  trash: Trash2,
  copy: Copy,
  quote: Quote,
  text: FileText,
  globe: Globe,
  wand: Wand,
  sparkles: Sparkles,
  preferences: ToggleRight,
  general: SlidersHorizontal,
  settings: Settings,
  power: Power,
  check: Check,
  chevron: ChevronRight,
  back: ChevronLeft,
  key: Key,
  folder: Folder,
  window: AppWindow,
  engine: Cpu,
  keyboard: Keyboard,
  panel: PanelBottom,
  palette: Palette,
  user: User,
  shield: Shield,
  info: Info,
  alert: CircleAlert,
  loader: LoaderCircle,
  hourglass: Hourglass,
  retry: RotateCcw,
  cross: X,
});

function build(doc: Document, tag: string, attrs: Record<string, unknown>): SVGElement {
  const element = doc.createElementNS(SVG, tag) as SVGElement;
  for (const [name, value] of Object.entries(attrs)) element.setAttribute(name, String(value));
  return element;
}

// The named icon at `size` CSS pixels in the current text colour, or null for an unknown name.
export function icon(doc: Document, name: unknown, size = 16): SVGElement | null {
  if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(ICONS, name)) return null;
  const [tag, attrs, children = []] = ICONS[name];
  const svg = build(doc, tag, { ...attrs, width: size, height: size, 'aria-hidden': 'true', focusable: 'false' });
  svg.classList.add('icon', `icon-${name}`);
  for (const [childTag, childAttrs] of children) svg.appendChild(build(doc, childTag, childAttrs));
  return svg;
}

// The product mark: seven rounded bars in a 26.5 × 20 box, drawn `width` pixels wide.
const MARK_BARS: ReadonlyArray<readonly [number, number]> = [
  [6.6, 6.8],
  [3.7, 12.6],
  [1, 18],
  [4.4, 11.2],
  [2.3, 15.5],
  [5.5, 9],
  [7.3, 5.4],
];

export function productMark(doc: Document, width = 20): SVGElement {
  const svg = build(doc, 'svg', {
    xmlns: SVG,
    viewBox: '0 0 26.5 20',
    width,
    height: Math.round((width * 20) / 26.5),
    fill: 'currentColor',
    'aria-hidden': 'true',
    focusable: 'false',
  });
  svg.classList.add('mark');
  MARK_BARS.forEach(([top, height], index) => {
    svg.appendChild(build(doc, 'rect', { x: index * 4, y: top, width: 2.5, height, rx: 1.25 }));
  });
  return svg;
}
