// The views the frame mounts. One place names where they come from.
export { mountGuide, mountHome } from './placeholder-views';
