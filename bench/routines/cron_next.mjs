// cron-parser's next() on the cron expressions routines_bench times, from the same moment and
// zone: nanoseconds per call.
import { createRequire } from 'module';

const require = createRequire(process.argv[2] + '/package.json');
const { CronExpressionParser } = require('cron-parser');
const start = new Date(1772951400000);
const cases = [['cron_work_hours', '*/15 9-17 * * 1-5'], ['cron_monthly', '0 12 1 * *'], ['cron_never', '0 0 31 2 *']];
for (const [name, expr] of cases) {
  const once = () => {
    try {
      return CronExpressionParser.parse(expr, { currentDate: start, tz: process.env.TZ }).next().getTime();
    } catch {
      return null;  // cron-parser gives up on a date that never comes
    }
  };
  for (let i = 0; i < 200; i++) once();
  let calls = 0;
  const t0 = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 300_000_000n) {
    once();
    calls++;
    elapsed = process.hrtime.bigint() - t0;
  }
  console.log(`cron-parser next_run/${name}: ${(Number(elapsed) / calls).toFixed(0)} ns per call (${calls} calls)`);
}
