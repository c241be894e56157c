// The tray menu page's entry.
import { mountTray } from './tray/page';

mountTray(window);
