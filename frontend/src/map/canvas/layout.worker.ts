// Lays out maps away from the page's thread: one job in, its result out.

import { packResult, runLayoutJob, type LayoutJob } from "./layoutJob";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<{ serial: number; job: LayoutJob }>) => void) | null;
  postMessage(message: unknown): void;
};

scope.onmessage = (event) => {
  const { serial, job } = event.data;
  scope.postMessage({ serial, result: packResult(job, runLayoutJob(job)) });
};
