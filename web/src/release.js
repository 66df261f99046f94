// The application release to everyone (admin).
export async function readAppRelease() {}
export const appReleaseDue = () => null;
