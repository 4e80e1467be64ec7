// Reads an iCalendar text from the file named by the first argument and prints what ical.js
// makes of it: the calendar's properties and every event's UID, summary, start and duration.
import { readFileSync } from 'node:fs';
import ICAL from 'ical.js';

const cal = new ICAL.Component(ICAL.parse(readFileSync(process.argv[2], 'utf8')));
const events = cal.getAllSubcomponents('vevent').map((v) => ({
  uid: v.getFirstPropertyValue('uid'),
  summary: v.getFirstPropertyValue('summary'),
  start: v.getFirstPropertyValue('dtstart').toUnixTime(),
  duration: v.getFirstPropertyValue('duration').toString(),
}));
process.stdout.write(JSON.stringify({
  version: cal.getFirstPropertyValue('version'),
  prodid: cal.getFirstPropertyValue('prodid'),
  events,
}));
