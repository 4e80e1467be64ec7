// Reads a JSON array of {"expr", "tz", "after"} (after in ms) from the first argument and prints
// a JSON array of the next run after each, in ms, or null where cron-parser finds none.
import { CronExpressionParser } from 'cron-parser';

const out = JSON.parse(process.argv[2]).map(({ expr, tz, after }) => {
  try {
    const it = CronExpressionParser.parse(expr, { currentDate: new Date(after), tz });
    return it.next().getTime();
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
