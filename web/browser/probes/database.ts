// The page's browser databases, bundled alone so a test page can drive them in the browser.
import { ATTEMPTS_DATABASE, RECEIPTS_DATABASE, openBrowserStore } from '../../src/clients/database';
import { StartReceipts } from '../../src/clients/receipts';

Object.assign(window, { databases: { ATTEMPTS_DATABASE, RECEIPTS_DATABASE, openBrowserStore, StartReceipts } });
