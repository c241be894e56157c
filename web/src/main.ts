// The main window's page.
import { startMainPage } from './frame/main-page';

startMainPage(window);
