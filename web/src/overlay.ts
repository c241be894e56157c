// The overlay panel page's entry.
import { mountOverlay } from './overlay/page';

mountOverlay(window);
