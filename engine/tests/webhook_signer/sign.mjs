// Prints the "webhook-signature" value that standardwebhooks gives a delivery: the secret, the
// delivery id, the Unix time in seconds and the body file come as the four arguments.
import { readFileSync } from 'node:fs';
import { Webhook } from 'standardwebhooks';

const [secret, id, seconds, bodyFile] = process.argv.slice(2);
const body = readFileSync(bodyFile);
process.stdout.write(new Webhook(secret).sign(id, new Date(Number(seconds) * 1000), body));
