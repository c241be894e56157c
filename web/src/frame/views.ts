// The views the frame mounts. One place names where they come from.
export { mountHome } from '../home/page';
export { mountGuide } from '../guide/page';
export { mountDictionary } from '../dictionary/view';
export { mountStatistics } from '../statistics/view';
