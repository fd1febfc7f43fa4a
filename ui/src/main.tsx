import { render } from 'preact';
import { App } from './views/main/App';
import { markFirstPaint } from './firstPaint';
import './styles.css';

const root = document.getElementById('root');
if (root) {
  render(<App />, root);
  markFirstPaint();
}
